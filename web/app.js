// The page: takes files (chosen, dropped, or whole folders), hands them to
// a few workers that convert them with the library, and lists each with its
// picture, what it is, and its download. Nothing leaves the browser.
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);
  const ui = {
    drop: $("drop"), filesInput: $("files-input"), folderInput: $("folder-input"),
    work: $("work"), list: $("files"), progress: $("progress"), progressText: $("progress-text"),
    filter: $("filter"), downloadAll: $("download-all"), clear: $("clear"),
    zipStatus: $("zip-status"), zipLink: $("zip-link"), announce: $("announce"),
    hold: $("hold"), holdText: $("hold-text"), holdMore: $("hold-more"), holdSave: $("hold-save"),
    pageError: $("page-error"), version: $("version"),
  };
  ui.version.textContent = self.VESKA32 ? self.VESKA32.version : "";

  // ---- Texts -------------------------------------------------------------

  // Why a file does not convert: the library's own text for its status
  // (ReadKnownJpegHeader's, with where in the file), or the page's for what
  // only the page meets (a file too large for it, one it cannot read, a
  // converter it could not load).
  function failureReason(result) {
    return result.reason || result.text || "";
  }

  // What kind of file the library's "neither" is, as the page sees it.
  const KIND_TEXTS = {
    "empty": "an empty file (0 bytes): nothing to convert",
    "plain JPEG": "a standard JPEG file already: nothing to convert",
    "bitmap": "an ordinary bitmap, not a variant: nothing to convert",
    "other": "a file of another kind: left alone",
  };

  const numberFormat = new Intl.NumberFormat("en");
  function bytesText(n) {
    if (n < 10 * 1024) return numberFormat.format(n) + " bytes";
    if (n < 10 * 1024 * 1024) return numberFormat.format(Math.round(n / 1024)) + " KiB (" + numberFormat.format(n) + " bytes)";
    return (n / 1048576).toFixed(1) + " MiB (" + numberFormat.format(n) + " bytes)";
  }
  function flagsText(flags) {
    return "image flags " + flags + " (number " + (flags & 3) + ", flag " + (flags & 16 ? "set" : "clear") + ")";
  }

  // photo.vok -> photo.jpg; dir/photo.vok -> dir/photo.jpg; -2 for a second picture.
  function jpegName(path, suffix) {
    const slash = path.lastIndexOf("/");
    const dot = path.lastIndexOf(".");
    const stem = dot > slash + 1 ? path.slice(0, dot) : path;
    return stem + (suffix || "") + ".jpg";
  }
  const leaf = (path) => path.slice(path.lastIndexOf("/") + 1);

  // ---- The converter ---------------------------------------------------------

  // Loaded with the page, not when the first file comes: the module is
  // compiled once and handed to every worker, and the workers are started
  // from a blob: address made of their scripts' text, so that once the page
  // has loaded nothing more is fetched: it converts offline, and a worker
  // started afresh (after a large file, or a Clear) needs no connection.
  // A worker from a blob: address also takes the page's content policy (one
  // started from worker.js would take its policy from that file's response,
  // which a static host sends without one). A served page fetches the
  // scripts; a page opened as a file, which can fetch nothing, has them from
  // worker-source.js and the module from veska32-wasm.js, the same files
  // joined the same way by the build.
  const WORKER_FILES = ["library.js", "zip.js", "veska32.js", "converter.js", "worker.js"];
  const converter = { state: "idle", module: null, url: null, retryTimer: 0, delay: 2000 };

  class LoadError extends Error {
    constructor(message, lost) { super(message); this.lost = lost; }
  }

  // One of the site's files; a failure to reach it is a lost connection, an
  // answer other than the file (404) a site that lacks it.
  async function ownFile(name, bytes) {
    let response;
    try { response = await fetch(name); } catch (error) { throw new LoadError(name, true); }
    if (!response.ok) throw new LoadError(name + ": HTTP " + response.status, false);
    try { return bytes ? await response.arrayBuffer() : await response.text(); } catch (error) { throw new LoadError(name, true); }
  }

  function loadScript(src) {
    return new Promise((resolve, reject) => {
      const script = document.createElement("script");
      script.src = src;
      script.onload = resolve;
      script.onerror = () => { script.remove(); reject(new LoadError(src, false)); };
      document.head.appendChild(script);
    });
  }

  async function converterParts() {
    if (location.protocol === "file:") {
      await loadScript("worker-source.js");
      await loadScript("veska32-wasm.js");
      return { source: self.VESKA32_WORKER_SOURCE, bytes: self.VESKA32_WASM };
    }
    const [texts, bytes] = await Promise.all([Promise.all(WORKER_FILES.map((name) => ownFile(name, false))),
                                              ownFile("veska32.wasm", true)]);
    return { source: texts.join("\n;\n"), bytes };
  }

  function loadConverter() {
    if (converter.state === "loading" || converter.state === "ready") return;
    converter.state = "loading";
    clearTimeout(converter.retryTimer);
    updateProgress();
    converterParts().then(async ({ source, bytes }) => {
      let module;
      try { module = await WebAssembly.compile(bytes); } catch (error) { throw new LoadError("veska32.wasm: " + error.message, false); }
      converter.module = module;
      converter.url = URL.createObjectURL(new Blob([source], { type: "text/javascript" }));
      converter.state = "ready";
      converter.delay = 2000;
      hidePageError();
      startWorkers();
      pump();
      updateProgress();
    }).catch((error) => {
      if (error instanceof LoadError && error.lost) {
        // Tried again when the browser says the connection is back, and
        // meanwhile every little while; the files wait.
        converter.state = "lost";
        showPageError("The connection was lost before the converter had loaded (" + error.message + "). " +
                      "It is loaded as soon as the connection is back; the files wait until then.");
        converter.retryTimer = setTimeout(loadConverter, converter.delay);
        converter.delay = Math.min(converter.delay * 2, 30000);
      } else {
        // Tried again when files are added.
        converter.state = "missing";
        showPageError("The converter could not be loaded (" + (error && error.message ? error.message : String(error)) +
                      "). Publish every file of the page's folder together.");
        failWaiting("the converter could not be loaded");
      }
      updateProgress();
    });
  }
  self.addEventListener("online", () => { if (converter.state === "lost") loadConverter(); });

  // ---- Workers ---------------------------------------------------------------

  // A few workers, each with its own instance of the module, take files in
  // turn; two in flight each keep them busy while the next file is read.
  // Where no worker can start, the page converts on its own thread, one file
  // at a time.
  const WORKERS = Math.max(1, Math.min(4, (navigator.hardwareConcurrency || 2) - 1));
  const PER_WORKER = 2;
  // A module's memory grows with the largest file it has taken and never
  // shrinks: a worker whose module holds more than this is ended once idle,
  // and a fresh one takes its place.
  const RECYCLE_HEAP = 64 * 1024 * 1024;
  // The files in flight together hold at most this much input (one larger
  // file goes alone): each needs its bytes and its picture in a module.
  const IN_FLIGHT = 256 * 1024 * 1024;
  const workers = [];
  const queue = [];
  const jobs = new Map();  // job id -> {entry, slot, size}
  let nextJob = 1;
  let inFlight = 0;

  function workerSlot() {
    const w = new Worker(converter.url);
    const slot = { worker: w, busy: 0, limit: PER_WORKER, kind: "worker", retiring: false, broken: false };
    w.onmessage = (event) => finished(slot, event.data);
    w.onerror = (event) => {
      event.preventDefault();
      workerBroke(slot);
    };
    w.postMessage({ module: converter.module });
    slot.end = () => w.terminate();
    return slot;
  }

  function startWorkers() {
    if (workers.length || converter.state !== "ready") return;
    try {
      for (let i = 0; i < WORKERS; i++) workers.push(workerSlot());
    } catch (error) {
      // No worker may start here: the page converts by itself.
      for (const slot of workers) slot.worker.terminate();
      workers.length = 0;
      workers.push(pageSlot());
    }
  }

  // Every worker ended and started afresh: their memory goes back.
  function restartWorkers() {
    for (const slot of workers) slot.end();
    workers.length = 0;
    jobs.clear();
    inFlight = 0;
    idleStops = 0;
    startWorkers();
  }

  function recycle(slot) {
    const at = workers.indexOf(slot);
    slot.end();
    if (at < 0) return;
    if (slot.kind === "page") {
      workers[at] = pageSlot();
      return;
    }
    try { workers[at] = workerSlot(); } catch (error) { workers.splice(at, 1, pageSlot()); }
  }

  // A worker that stopped takes no more: a fresh one takes its place (the
  // page converts on its own thread only where no worker can start, or
  // where workers keep stopping before they finish anything). Its files go
  // back to the queue, and its previews to theirs; one that was there goes
  // alone the next time, so that a second stop is its own: a file that
  // stopped two workers fails (it may be what stops them), and a picture
  // whose preview did is shown without one. Workers that keep stopping with
  // nothing to do (more in a row than there are workers twice over) are not
  // started again: the page converts by itself.
  let idleStops = 0;
  function workerBroke(slot) {
    if (slot.broken) return;
    slot.broken = true;
    slot.worker.terminate();
    const back = [];
    const backPreviews = [];
    if (slot.busy === 0) idleStops++;
    for (const [id, job] of jobs) {
      if (job.slot !== slot) continue;
      jobs.delete(id);
      inFlight -= job.size;
      if (job.picture) {
        if (++job.picture.breaks >= 2) {
          finishedPreview(job.entry, job.picture, null, "no preview: the converter stopped on it twice");
        } else {
          backPreviews.push({ entry: job.entry, picture: job.picture });
        }
      } else if (++job.entry.breaks >= 2) {
        finishedEntry(job.entry, { status: "failed", variant: null, check: null,
                                   reason: "the converter stopped on it twice (it may need more memory than the page has)" });
      } else {
        back.push(job.entry);
      }
    }
    slot.busy = 0;
    queue.unshift(...back);
    previews.unshift(...backPreviews);
    const at = workers.indexOf(slot);
    if (at >= 0) {
      if (idleStops > 2 * WORKERS) workers[at] = pageSlot();
      else recycle(slot);
    }
    pump();
  }

  // The converter on the page's own thread, as a slot like a worker's.
  let pageScripts = null;
  function pageSlot() {
    if (pageScripts === null) pageScripts = loadScript("veska32.js").then(() => loadScript("converter.js"));
    const slot = { busy: 0, limit: 1, kind: "page", retiring: false, broken: false, ended: false };
    const ready = pageScripts.then(() => VeskaConverter.setModule(converter.module));
    slot.worker = {
      postMessage: ({ id, file, picture }) => {
        ready.then(() => (picture ? VeskaConverter.makePreview(picture).then((p) => ({ preview: p }))
                                  : VeskaConverter.convert(file))).then(async (result) => {
          result.heap = await VeskaConverter.heapBytes();
          return result;
        }, (error) => ({ status: "failed", variant: null, check: null, reason: "the converter could not be loaded" }))
          .then((result) => setTimeout(() => { if (!slot.ended) finished(slot, { id, result }); }, 0));
      },
    };
    // Its module let go of: the next file makes a new one.
    slot.end = () => { slot.ended = true; ready.then(() => VeskaConverter.setModule(converter.module)); };
    return slot;
  }

  // Small previews of large pictures wait here for a worker: made apart
  // from the conversion, by a worker whose module does not hold a large
  // file already.
  const previews = [];

  // A free slot, the least busy; one that is idle for a job that goes alone
  // (one that was in a worker that stopped), which then takes no other.
  function nextSlot(alone) {
    let slot = null;
    for (const s of workers) {
      if (s.broken || s.retiring || s.alone || s.busy >= s.limit || (alone && s.busy > 0)) continue;
      if (slot === null || s.busy < slot.busy) slot = s;
    }
    return slot;
  }

  function send(slot, job, message, alone) {
    const id = nextJob++;
    jobs.set(id, Object.assign(job, { slot }));
    slot.busy++;
    slot.alone = !!alone;
    inFlight += job.size;
    message.id = id;
    slot.worker.postMessage(message);
  }

  function pump() {
    if (converter.state !== "ready") return;
    while (previews.length) {
      const { entry, picture } = previews[0];
      if (entry.cleared) { previews.shift(); continue; }
      if (inFlight > 0 && inFlight + picture.size > IN_FLIGHT) return;
      const alone = picture.breaks > 0;
      const slot = nextSlot(alone);
      if (slot === null) return;
      previews.shift();
      send(slot, { entry, picture, size: picture.size },
           { picture: { blob: picture.blob, width: picture.width, height: picture.height } }, alone);
    }
    while (queue.length) {
      const entry = queue[0];
      if (entry.cleared) { queue.shift(); continue; }
      if (holding()) return;
      const size = entry.file.size;
      if (inFlight > 0 && inFlight + size > IN_FLIGHT) return;
      const alone = entry.breaks > 0;
      const slot = nextSlot(alone);
      if (slot === null) return;
      queue.shift();
      entry.status = "converting";
      send(slot, { entry, picture: null, size }, { file: entry.file }, alone);
    }
  }

  function finished(slot, message) {
    const job = jobs.get(message.id);
    if (!job) return;
    jobs.delete(message.id);
    slot.busy--;
    slot.alone = false;
    idleStops = 0;
    inFlight -= job.size;
    if (message.result.heap > RECYCLE_HEAP) slot.retiring = true;
    if (slot.retiring && slot.busy === 0) recycle(slot);
    if (job.picture) finishedPreview(job.entry, job.picture, message.result.preview);
    else finishedEntry(job.entry, message.result);
    pump();
  }

  // The files still waiting fail (the converter could not be loaded).
  function failWaiting(reason) {
    for (const entry of queue.splice(0)) {
      if (!entry.cleared) finishedEntry(entry, { status: "failed", variant: null, check: null, reason });
    }
  }

  function finishedEntry(entry, result) {
    if (entry.cleared) return;
    entry.result = result;
    entry.status = result.status;
    run.done++;
    run.counts[entry.status] = (run.counts[entry.status] || 0) + 1;
    if (result.ms) run.workerMs += result.ms;
    if (result.convertMs) run.convertMs += result.convertMs;
    for (const p of [result.first, result.second]) {
      if (!p) continue;
      run.held += p.size;
      p.breaks = 0;
      if (p.previewWanted) previews.push({ entry, picture: p });
    }
    dirty.add(entry);
    scheduleRender();
  }

  // why: what the entry shows where no preview could be made.
  function finishedPreview(entry, picture, blob, why) {
    if (entry.cleared) return;
    picture.previewWanted = false;
    picture.preview = blob;
    picture.noPreview = why || "";
    if (blob) run.held += blob.size;
    // Drawn once the entry is; until then render() takes it.
    if (picture.thumb) {
      const thumb = picture.thumb;
      picture.thumb = null;
      thumb.replaceChildren(preview(entry, picture, null));
      if (why && entry.li) entry.li.querySelector(".info").appendChild(el("p", "no-preview", why));
    }
  }

  // ---- What the page holds -----------------------------------------------------

  // The converted pictures stay in the browser until they are saved in a
  // zip from here or the list is cleared. Past this much the page converts
  // no more until the person says how to go on: saving what it holds as a
  // zip (after which the page lets go of those pictures), or holding more.
  const HOLD_STEP = Math.min(2048, Math.max(512, (navigator.deviceMemory || 4) * 128)) * 1024 * 1024;
  const hold = { limit: HOLD_STEP, step: HOLD_STEP };

  function holding() {
    if (run.held < hold.limit) {
      if (!ui.hold.hidden) ui.hold.hidden = true;
      return false;
    }
    if (ui.hold.hidden) {
      const waiting = queue.filter((e) => !e.cleared).length;
      ui.holdText.textContent = "The converted pictures held by this page take " + bytesText(run.held) +
        ", and " + waiting + (waiting === 1 ? " file waits" : " files wait") + ". Save them as a zip now, and the " +
        "page lets go of them and goes on; or go on, and the page holds up to " + bytesText(hold.step) + " more.";
      ui.hold.hidden = false;
      announce(ui.holdText.textContent);
    }
    return true;
  }

  ui.holdSave.addEventListener("click", () => {
    if (saveHeld() === null) return;
    ui.hold.hidden = true;
    pump();
  });

  ui.holdMore.addEventListener("click", () => {
    hold.limit = run.held + hold.step;
    ui.hold.hidden = true;
    pump();
  });

  // ---- The list ------------------------------------------------------------

  let entries = [];
  // ready: the converted files drawn so far, whose pictures the zip takes;
  // held: the bytes of the pictures and previews the page holds.
  // saved: those of them saved in a zip from the question past what the
  // page holds, and let go of.
  const run = { total: 0, done: 0, counts: {}, started: 0, workerMs: 0, convertMs: 0, ready: 0, saved: 0, held: 0 };
  const dirty = new Set();
  const unlisted = [];  // entries not yet in the list
  const shownNames = new Map();  // the name an entry shows -> how many entries show it
  let renderTimer = 0;

  function resetRun() {
    run.total = 0; run.done = 0; run.counts = {}; run.started = performance.now(); run.workerMs = 0; run.convertMs = 0;
    run.ready = 0; run.saved = 0; run.held = 0;
  }

  function addFiles(items) {
    if (!items.length) return;
    loadConverter();
    // The time shown is that of the files added since the page was last idle.
    if (run.done === run.total) { run.started = performance.now(); run.workerMs = 0; run.convertMs = 0; }
    const firstShown = ui.work.hidden;
    ui.work.hidden = false;
    for (const { file, path } of items) {
      const name = path || file.name;
      // The same name twice (two files of one name chosen from two folders,
      // which the browser does not tell apart): the second is numbered.
      const n = (shownNames.get(name) || 0) + 1;
      shownNames.set(name, n);
      const entry = { name, ordinal: n, file, status: "waiting", result: null, urls: [], li: null, breaks: 0 };
      entries.push(entry);
      queue.push(entry);
      unlisted.push(entry);
    }
    run.total += items.length;
    announce("Converting " + run.total + (run.total === 1 ? " file" : " files"));
    updateProgress();
    pump();
    if (converter.state === "missing") failWaiting("the converter could not be loaded");
    scheduleRender();
    // On a small screen the list starts below the fold: it is brought into
    // view (focus stays where it is).
    if (firstShown && ui.work.getBoundingClientRect().top > window.innerHeight * 0.6) {
      ui.work.scrollIntoView({ block: "start" });
    }
  }

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // The entry's heading: the file's name, numbered where it repeats, and the
  // folder it was found in, where the browser tells.
  function heading(entry) {
    const slash = entry.name.lastIndexOf("/");
    const parts = [el("h3", "name", leaf(entry.name) + (entry.ordinal > 1 ? " (" + entry.ordinal + ")" : ""))];
    if (slash > 0) parts.push(el("p", "folder", "in " + entry.name.slice(0, slash + 1)));
    return parts;
  }

  function skeleton(entry) {
    const li = el("li", "file");
    li.dataset.file = entry.name;
    li.dataset.status = "waiting";
    const thumb = el("div", "thumb");
    thumb.appendChild(el("span", "thumb-placeholder", "…"));
    const info = el("div", "info");
    info.append(...heading(entry), el("p", "status", "waiting"));
    li.append(thumb, info);
    return li;
  }

  function scheduleRender() {
    if (renderTimer) return;
    renderTimer = setTimeout(() => {
      renderTimer = 0;
      // New entries and a burst of results are drawn in slices, so that no
      // frame waits long, whatever the number of files: entries join the
      // list in their order, and a result is drawn once its entry is there.
      const started = performance.now();
      if (unlisted.length) {
        const fragment = document.createDocumentFragment();
        let n = 0;
        while (n < unlisted.length && (n < 20 || performance.now() - started < 6)) {
          const entry = unlisted[n++];
          entry.li = skeleton(entry);
          fragment.appendChild(entry.li);
        }
        unlisted.splice(0, n);
        ui.list.appendChild(fragment);
      }
      for (const entry of dirty) {
        if (performance.now() - started > 8) break;
        if (entry.li === null) continue;
        dirty.delete(entry);
        render(entry);
      }
      updateProgress();
      if (dirty.size || unlisted.length) scheduleRender();
    }, 16);
  }

  function pictureBlock(entry, picture, suffix, label) {
    const url = URL.createObjectURL(picture.blob);
    entry.urls.push(url);
    picture.url = url;
    picture.zipName = jpegName(entry.name, suffix);
    const link = el("a", "download", label + " " + leaf(picture.zipName));
    link.href = url;
    link.download = leaf(picture.zipName);
    const details = [bytesText(picture.size)];
    details.push(picture.width ? picture.width + " × " + picture.height + " pixels" : "no frame header");
    if (picture.components === 1) details.push("greyscale");
    if (picture.progressive) details.push("progressive");
    return { url, link, details: details.join(" · ") };
  }

  // The preview: the picture itself where it is small, a small copy made by
  // the worker where it is large; none for a large one without such a copy
  // (drawing it whole would hold the page and its memory).
  const PREVIEW_PIXELS = 4 * 1000 * 1000;
  function preview(entry, picture, url) {
    let src = url;
    if (picture.previewWanted) return el("span", "thumb-placeholder", "…");
    if (picture.preview) {
      src = URL.createObjectURL(picture.preview);
      entry.urls.push(src);
      picture.previewUrl = src;
    } else if (!picture.width || picture.width * picture.height > PREVIEW_PIXELS) {
      return el("span", "thumb-placeholder", "no preview");
    }
    const img = document.createElement("img");
    img.src = src;
    img.alt = "Preview of " + leaf(picture.zipName);
    if (picture.width && picture.height) { img.width = picture.width; img.height = picture.height; }
    img.decoding = "async";
    img.loading = "lazy";
    img.addEventListener("error", () => img.replaceWith(el("span", "thumb-placeholder", "no preview")), { once: true });
    return img;
  }

  function render(entry) {
    const r = entry.result;
    const li = entry.li;
    li.dataset.status = r.status;
    const thumb = el("div", "thumb");
    const info = el("div", "info");
    info.append(...heading(entry));
    const status = el("p", "status");
    info.appendChild(status);
    if (r.status === "converted") {
      status.textContent = "converted · " + r.variant;
      const first = pictureBlock(entry, r.first, "", "Download");
      thumb.appendChild(preview(entry, r.first, first.url));
      if (r.first.previewWanted) r.first.thumb = thumb;
      info.appendChild(el("p", "details", first.details + " · " + flagsText(r.first.flags)));
      if (r.first.warning) info.appendChild(el("p", "warning", r.first.warning));
      if (r.first.noPreview) info.appendChild(el("p", "no-preview", r.first.noPreview));
      const actions = el("p", "actions");
      actions.appendChild(first.link);
      if (r.second) {
        const second = pictureBlock(entry, r.second, "-2", "Second picture:");
        second.link.classList.add("second");
        actions.appendChild(second.link);
        info.appendChild(el("p", "details", "second picture: " + second.details));
        if (r.second.warning) info.appendChild(el("p", "warning second-warning", "second picture: " + r.second.warning));
      }
      if (r.secondText) info.appendChild(el("p", "warning second-warning", "second picture: " + r.secondText));
      info.appendChild(actions);
      run.ready++;
    } else if (r.status === "failed") {
      status.textContent = "failed" + (r.variant ? " · " + r.variant : "");
      info.appendChild(el("p", "reason", failureReason(r)));
      thumb.appendChild(el("span", "thumb-placeholder", "✕"));
    } else {
      status.textContent = r.status === "empty" ? "empty" : "not a variant";
      info.appendChild(el("p", "reason", failureReason(r)));
      info.appendChild(el("p", "kind", KIND_TEXTS[r.kind] || KIND_TEXTS.other));
      thumb.appendChild(el("span", "thumb-placeholder", "–"));
    }
    entry.file = null;
    li.replaceChildren(thumb, info);
  }

  function updateProgress() {
    const c = run.counts;
    ui.progress.max = Math.max(run.total, 1);
    ui.progress.value = run.done;
    const parts = [];
    if (c.converted) parts.push(c.converted + " converted");
    if (c.failed) parts.push(c.failed + " failed");
    if (c["not a variant"]) parts.push(c["not a variant"] + " not a variant");
    if (c.empty) parts.push(c.empty + " empty");
    let text = run.done + " of " + run.total + " done";
    if (parts.length) text += ": " + parts.join(", ");
    const allDone = run.done === run.total && dirty.size === 0 && unlisted.length === 0 && walking.active === 0;
    if (allDone && run.total) text += " (" + ((performance.now() - run.started) / 1000).toFixed(1) + " s)";
    if (walking.active) text = "Reading the folders: " + numberFormat.format(walking.found) + " files found · " + text;
    if (run.done < run.total && converter.state !== "ready") text += " · waiting for the converter";
    ui.progressText.textContent = text;
    ui.work.dataset.state = allDone ? "done" : "busy";
    ui.downloadAll.disabled = run.ready === run.saved;
    if (allDone && run.total && !run.announced) {
      run.announced = true;
      announce("Done. " + text);
    }
    if (!allDone) run.announced = false;
  }

  function announce(text) {
    ui.announce.textContent = text;
  }

  function showPageError(text) {
    ui.pageError.textContent = text;
    ui.pageError.hidden = false;
  }
  function hidePageError() {
    ui.pageError.hidden = true;
    ui.pageError.textContent = "";
  }

  // ---- Download all ----------------------------------------------------------

  // The pictures the page holds and has drawn, for a zip.
  function heldPictures() {
    const held = [];
    for (const entry of entries) {
      if (entry.status !== "converted" || entry.saved || entry.li === null || !entry.urls.length) continue;
      held.push(entry);
    }
    return held;
  }

  function zipOf(held) {
    const files = [];
    for (const entry of held) {
      for (const p of [entry.result.first, entry.result.second]) {
        if (p) files.push({ name: p.zipName, data: p.blob, size: p.size, crc: p.crc });
      }
    }
    return { files, zip: VeskaZip.makeZip(files, new Date()) };
  }

  let zipUrl = null;
  ui.downloadAll.addEventListener("click", () => {
    const { files, zip } = zipOf(heldPictures());
    ui.zipStatus.hidden = false;
    if (zip instanceof Error) {
      ui.zipLink.removeAttribute("href");
      ui.zipLink.textContent = "No zip file: " + zip.message + ". Download the pictures one by one.";
      return;
    }
    if (zipUrl) URL.revokeObjectURL(zipUrl);
    zipUrl = URL.createObjectURL(zip);
    ui.zipLink.href = zipUrl;
    ui.zipLink.download = "converted-pictures.zip";
    ui.zipLink.textContent = "converted-pictures.zip (" + files.length + " pictures, " + bytesText(zip.size) +
                             "): save it again";
    ui.zipLink.click();
  });

  // The pictures held are saved as the next zip (converted-pictures-1.zip,
  // -2, ...), and the page lets go of them: their entries say where they
  // went. The download holds the zip's bytes for as long as it needs them.
  let savedZips = 0;
  function saveHeld() {
    const held = heldPictures();
    const { files, zip } = zipOf(held);
    if (zip instanceof Error) {
      ui.holdText.textContent = "No zip file: " + zip.message + ".";
      return null;
    }
    const name = "converted-pictures-" + ++savedZips + ".zip";
    const url = URL.createObjectURL(zip);
    const link = el("a", "", name);
    link.href = url;
    link.download = name;
    link.click();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    run.saved += held.length;
    for (const entry of held) {
      entry.saved = true;
      for (const p of [entry.result.first, entry.result.second]) {
        if (!p) continue;
        for (const url of [p.url, p.previewUrl]) {
          if (!url) continue;
          URL.revokeObjectURL(url);
          entry.urls.splice(entry.urls.indexOf(url), 1);
        }
        run.held -= p.size;
        if (p.preview) run.held -= p.preview.size;
        p.blob = p.preview = null;
        p.url = p.previewUrl = null;
      }
      const actions = entry.li.querySelector(".actions");
      if (actions) actions.replaceChildren(el("span", "saved", "saved in " + name));
      const img = entry.li.querySelector(".thumb img");
      if (img) img.replaceWith(el("span", "thumb-placeholder", "✓"));
    }
    // A zip made before with "Download all" holds these pictures too: it
    // is let go of, and made again from what is left when asked.
    if (zipUrl) {
      URL.revokeObjectURL(zipUrl);
      zipUrl = null;
      ui.zipLink.removeAttribute("href");
      ui.zipStatus.hidden = true;
    }
    announce(files.length + (files.length === 1 ? " picture" : " pictures") + " saved in " + name);
    updateProgress();
    return name;
  }

  // Everything the page holds is let go of: the pictures, their addresses,
  // the zip, and the workers with their modules' memory.
  ui.clear.addEventListener("click", () => {
    for (const entry of entries) {
      entry.cleared = true;
      for (const url of entry.urls) URL.revokeObjectURL(url);
      entry.result = null;
      entry.file = null;
    }
    entries = [];
    queue.length = 0;
    previews.length = 0;
    unlisted.length = 0;
    dirty.clear();
    shownNames.clear();
    walking.generation++;
    walking.active = 0;
    walking.found = 0;
    if (zipUrl) { URL.revokeObjectURL(zipUrl); zipUrl = null; }
    ui.zipLink.removeAttribute("href");
    ui.list.replaceChildren();
    ui.zipStatus.hidden = true;
    restartWorkers();
    resetRun();
    hold.limit = hold.step;
    ui.hold.hidden = true;
    updateProgress();
    ui.work.hidden = true;
    ui.filesInput.focus();
  });

  ui.filter.addEventListener("change", () => { ui.list.dataset.show = ui.filter.value; });

  // ---- Choosing and dropping ---------------------------------------------------

  function fromInput(input) {
    const items = Array.from(input.files, (file) => ({ file, path: file.webkitRelativePath || file.name }));
    input.value = "";
    addFiles(items);
  }
  ui.filesInput.addEventListener("change", () => fromInput(ui.filesInput));
  ui.folderInput.addEventListener("change", () => fromInput(ui.folderInput));

  // A dropped folder is walked with its subfolders, and its files join the
  // list as they are found, a batch at a time (a folder of thousands takes
  // seconds to walk). readEntries hands out a folder's entries in batches
  // until it gives none.
  const walking = { active: 0, found: 0, generation: 0 };

  function readAll(reader) {
    return new Promise((resolve, reject) => {
      const all = [];
      const next = () => reader.readEntries((batch) => {
        if (!batch.length) return resolve(all);
        all.push(...batch);
        next();
      }, reject);
      next();
    });
  }
  const fileOf = (entry) => new Promise((resolve, reject) => entry.file(resolve, reject));

  // Found files go to the list every 50 ms.
  function sink(generation) {
    const pending = [];
    let last = performance.now();
    const flush = () => {
      last = performance.now();
      if (generation === walking.generation) addFiles(pending.splice(0));
      else pending.length = 0;
    };
    return {
      add(item) {
        pending.push(item);
        walking.found++;
        if (performance.now() - last > 50) flush();
      },
      flush,
      live: () => generation === walking.generation,
    };
  }

  // A folder's files are asked for a few dozen at once (each is a round
  // trip to the browser), in the folder's order with its subfolders.
  async function walk(entry, out) {
    if (!out.live()) return;
    if (entry.isFile) {
      try { out.add({ file: await fileOf(entry), path: entry.fullPath.replace(/^\/+/, "") }); } catch (error) { /* gone */ }
      return;
    }
    if (!entry.isDirectory) return;
    let children = [];
    try { children = await readAll(entry.createReader()); } catch (error) { children = []; }
    children.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    for (let i = 0; i < children.length && out.live();) {
      if (children[i].isDirectory) { await walk(children[i++], out); continue; }
      const run = [];
      while (i < children.length && !children[i].isDirectory && run.length < 64) run.push(children[i++]);
      const files = await Promise.all(run.map((child) => fileOf(child).catch(() => null)));
      files.forEach((file, k) => {
        if (file && out.live()) out.add({ file, path: run[k].fullPath.replace(/^\/+/, "") });
      });
    }
  }

  async function fromDrop(dataTransfer) {
    // The entries must be taken while the drop event lasts.
    const roots = [];
    const plain = [];
    for (const item of Array.from(dataTransfer.items || [])) {
      if (item.kind !== "file") continue;
      const entry = item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
      if (entry) roots.push(entry);
      else { const f = item.getAsFile(); if (f) plain.push({ file: f, path: f.name }); }
    }
    if (!roots.length && !plain.length) {
      for (const f of Array.from(dataTransfer.files || [])) plain.push({ file: f, path: f.name });
    }
    addFiles(plain);
    if (!roots.length) return;
    const out = sink(walking.generation);
    if (walking.active === 0) walking.found = 0;
    walking.active++;
    updateProgress();
    try {
      for (const root of roots) await walk(root, out);
    } finally {
      if (out.live()) walking.active--;
      out.flush();
      updateProgress();
    }
  }

  let dragDepth = 0;
  document.addEventListener("dragenter", (event) => {
    if (!event.dataTransfer || !Array.from(event.dataTransfer.types).includes("Files")) return;
    event.preventDefault();
    dragDepth++;
    ui.drop.classList.add("dragging");
  });
  document.addEventListener("dragover", (event) => {
    if (!event.dataTransfer) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = "copy";
  });
  document.addEventListener("dragleave", () => {
    dragDepth = Math.max(0, dragDepth - 1);
    if (dragDepth === 0) ui.drop.classList.remove("dragging");
  });
  document.addEventListener("drop", (event) => {
    event.preventDefault();
    dragDepth = 0;
    ui.drop.classList.remove("dragging");
    if (event.dataTransfer) fromDrop(event.dataTransfer);
  });

  // ---- Start ---------------------------------------------------------------------

  loadConverter();
  // Served over HTTP(S), the page keeps its files for later visits without a
  // connection (sw.js, from the page's own folder).
  // It can be installed as an app too: the manifest is named to the browser
  // only then (a page opened as a file may not read it).
  if (/^https?:$/.test(location.protocol)) {
    const manifest = document.createElement("link");
    manifest.rel = "manifest";
    manifest.href = "manifest.webmanifest";
    document.head.appendChild(manifest);
  }
  if ("serviceWorker" in navigator && /^https?:$/.test(location.protocol)) {
    navigator.serviceWorker.register("sw.js").catch(() => { /* the page works without it, online */ });
  }

  // The page's own report, for whoever drives it (the tests, the console).
  self.veskaPage = {
    summary: () => ({ total: run.total, done: run.done, counts: Object.assign({}, run.counts),
                      rendered: dirty.size === 0, workerMs: run.workerMs, convertMs: run.convertMs,
                      elapsedMs: performance.now() - run.started, held: run.held, holdLimit: hold.limit,
                      converter: converter.state, inFlight: jobs.size,
                      workers: workers.filter((s) => !s.broken).map((s) => s.kind) }),
    // How much the page holds before it asks (the tests make it small).
    setHoldStep: (bytes) => { hold.step = bytes; hold.limit = Math.max(run.held, 0) + bytes; },
  };
})();
