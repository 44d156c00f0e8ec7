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
    pageError: $("page-error"), version: $("version"),
  };
  ui.version.textContent = self.VESKA32 ? self.VESKA32.version : "";

  // ---- Texts -------------------------------------------------------------

  // Why a variant file does not convert, for each refusal the library's
  // check names (VESKA32_CHECK_*); a name not listed here is shown in words.
  const CHECK_TEXTS = {
    NOT_VARIANT: "it is neither a marker-shifted nor a bitmap-wrapped file",
    NO_STREAM: "it holds no JPEG stream (no start-of-image marker)",
    NO_PICTURE: "it holds no picture: its stream ends before any picture data",
    CUT_IN_METADATA: "it is cut short inside its metadata, before any picture data",
    BAD_LENGTH: "a segment's length runs past the end of the file, or over the stream's tables",
    TOO_LARGE: "its JPEG stream would be 2 GiB or more",
  };
  const CHECK_NAMES = {};
  if (self.VESKA32) for (const [name, value] of Object.entries(self.VESKA32.check)) CHECK_NAMES[value] = name;

  function checkText(status) {
    const name = CHECK_NAMES[status];
    if (name === undefined) return "the library refuses it (status " + status + ")";
    return CHECK_TEXTS[name] || "it is refused: " + name.toLowerCase().replace(/_/g, " ");
  }

  function failureReason(result) {
    if (result.reason) return result.reason;
    if (result.check !== null && result.check !== undefined && result.check < 0) return checkText(result.check);
    // Without the library's check: what every refusal of a variant file has
    // in common.
    return "the " + result.variant + " file holds no complete picture stream";
  }

  const KIND_TEXTS = {
    "plain JPEG": "a standard JPEG file already: nothing to convert",
    "bitmap": "an ordinary bitmap, not a variant: nothing to convert",
    "other": "not a marker-shifted or bitmap-wrapped file: left alone",
  };

  const CUT_SHORT = "cut short: its stream has no end-of-image marker, so the picture holds what there is";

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

  // ---- Workers -------------------------------------------------------------

  // A few workers, each with its own module, take files in turn; two in
  // flight each keep them busy while the next file is read. Where no worker
  // can start (a page opened as a file), or none could load, the page
  // converts on its own thread, one file at a time, with the module's bytes
  // from a script (veska32-wasm.js).
  const WORKERS = Math.max(1, Math.min(4, (navigator.hardwareConcurrency || 2) - 1));
  const PER_WORKER = 2;
  const workers = [];
  const queue = [];
  const jobs = new Map();  // job id -> {entry, slot}
  let nextJob = 1;

  // A worker started from the site's own worker.js would take its content
  // policy from that file's response, which a static host sends without
  // one; a worker started from a blob: address takes the page's. So each
  // worker is started from a line that loads worker.js by its full address,
  // and the others' files from the same folder.
  function workerSource() {
    const folder = new URL(".", location.href).href;
    const source = "self.VESKA32_FOLDER = " + JSON.stringify(folder) + ";\n" +
                   "importScripts(" + JSON.stringify(new URL("worker.js", folder).href) + ");\n";
    return URL.createObjectURL(new Blob([source], { type: "text/javascript" }));
  }

  function startWorkers() {
    if (workers.length) return;
    try {
      // Opened as a file, the page may load no file from a worker.
      if (location.protocol === "file:") throw new Error("no worker for a page opened as a file");
      const source = workerSource();
      for (let i = 0; i < WORKERS; i++) {
        const w = new Worker(source);
        const slot = { worker: w, busy: 0, limit: PER_WORKER };
        w.onmessage = (event) => finished(slot, event.data);
        w.onerror = (event) => {
          event.preventDefault();
          workerBroke(slot);
        };
        workers.push(slot);
      }
    } catch (error) {
      // No worker may start here: the page converts by itself.
      for (const slot of workers) slot.worker.terminate();
      workers.length = 0;
      workers.push(pageSlot());
    }
  }

  // A worker that could not load its files, or stopped, takes no more; its
  // files go back to the queue for the others, or for the page itself when
  // no worker is left.
  function workerBroke(slot) {
    if (slot.broken) return;
    slot.broken = true;
    slot.worker.terminate();
    const back = [];
    for (const [id, job] of jobs) {
      if (job.slot !== slot) continue;
      jobs.delete(id);
      back.push(job.entry);
    }
    slot.busy = 0;
    queue.unshift(...back);
    if (workers.every((s) => s.broken)) workers.push(pageSlot());
    pump();
  }

  function loadScript(src) {
    return new Promise((resolve, reject) => {
      const script = document.createElement("script");
      script.src = src;
      script.onload = resolve;
      script.onerror = () => reject(new Error("cannot load " + src));
      document.head.appendChild(script);
    });
  }

  // The converter on the page's own thread, as a slot like a worker's.
  function pageSlot() {
    let loaded = null;
    const slot = { busy: 0, limit: 1, worker: null };
    slot.worker = {
      postMessage: ({ id, file }) => {
        if (loaded === null) {
          loaded = loadScript("veska32-wasm.js").then(() => loadScript("veska32.js")).then(() => loadScript("converter.js"));
        }
        loaded.then(() => VeskaConverter.convert(file), (error) => {
          showPageError("The converter could not be loaded (" + error.message + "). " +
                        "Publish every file of the page's folder together.");
          return { status: "failed", variant: null, check: null, reason: "the converter could not be loaded" };
        }).then((result) => setTimeout(() => finished(slot, { id, result }), 0));
      },
    };
    return slot;
  }

  function pump() {
    while (queue.length) {
      let slot = null;
      for (const s of workers) {
        if (!s.broken && s.busy < s.limit && (slot === null || s.busy < slot.busy)) slot = s;
      }
      if (slot === null) return;
      const entry = queue.shift();
      if (entry.cleared) continue;
      const id = nextJob++;
      jobs.set(id, { entry, slot });
      slot.busy++;
      entry.status = "converting";
      slot.worker.postMessage({ id, file: entry.file });
    }
  }

  function finished(slot, message) {
    const job = jobs.get(message.id);
    if (!job) return;
    jobs.delete(message.id);
    slot.busy--;
    pump();
    finishedEntry(job.entry, message.result);
  }

  function finishedEntry(entry, result) {
    if (entry.cleared) return;
    entry.result = result;
    entry.status = result.status;
    run.done++;
    run.counts[entry.status] = (run.counts[entry.status] || 0) + 1;
    if (result.ms) run.workerMs += result.ms;
    if (result.convertMs) run.convertMs += result.convertMs;
    dirty.add(entry);
    scheduleRender();
  }

  // ---- The list ------------------------------------------------------------

  let entries = [];
  // ready: the converted files drawn so far, whose pictures the zip takes.
  const run = { total: 0, done: 0, counts: {}, started: 0, workerMs: 0, convertMs: 0, ready: 0 };
  const dirty = new Set();
  const unlisted = [];  // entries not yet in the list
  let renderTimer = 0;

  function resetRun() {
    run.total = 0; run.done = 0; run.counts = {}; run.started = performance.now(); run.workerMs = 0; run.convertMs = 0;
    run.ready = 0;
  }

  function addFiles(items) {
    if (!items.length) return;
    startWorkers();
    // The time shown is that of the files added since the page was last idle.
    if (run.done === run.total) { run.started = performance.now(); run.workerMs = 0; run.convertMs = 0; }
    ui.work.hidden = false;
    for (const { file, path } of items) {
      const entry = { name: path || file.name, file, status: "waiting", result: null, urls: [], li: null };
      entries.push(entry);
      queue.push(entry);
      unlisted.push(entry);
    }
    run.total += items.length;
    announce("Converting " + run.total + (run.total === 1 ? " file" : " files"));
    updateProgress();
    pump();
    scheduleRender();
  }

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function skeleton(entry) {
    const li = el("li", "file");
    li.dataset.file = entry.name;
    li.dataset.status = "waiting";
    const thumb = el("div", "thumb");
    thumb.appendChild(el("span", "thumb-placeholder", "…"));
    const info = el("div", "info");
    info.appendChild(el("h3", "name", entry.name));
    info.appendChild(el("p", "status", "waiting"));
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
    const blob = new Blob([picture.jpeg], { type: "image/jpeg" });
    const url = URL.createObjectURL(blob);
    entry.urls.push(url);
    picture.blob = blob;
    picture.jpeg = null;  // the Blob holds the bytes now
    picture.zipName = jpegName(entry.name, suffix);
    const link = el("a", "download", label + " " + leaf(picture.zipName));
    link.href = url;
    link.download = leaf(picture.zipName);
    const details = [bytesText(picture.size)];
    details.push(picture.width ? picture.width + " × " + picture.height + " pixels" : "no frame header");
    return { url, link, details: details.join(" · ") };
  }

  function render(entry) {
    const r = entry.result;
    const li = entry.li;
    li.dataset.status = r.status;
    const thumb = el("div", "thumb");
    const info = el("div", "info");
    info.appendChild(el("h3", "name", entry.name));
    const status = el("p", "status");
    info.appendChild(status);
    if (r.status === "converted") {
      status.textContent = "converted · " + r.variant;
      const first = pictureBlock(entry, r.first, "", "Download");
      const img = document.createElement("img");
      img.src = first.url;
      img.alt = "Preview of " + leaf(r.first.zipName);
      if (r.first.width && r.first.height) { img.width = r.first.width; img.height = r.first.height; }
      img.decoding = "async";
      img.loading = "lazy";
      img.addEventListener("error", () => {
        thumb.replaceChildren(el("span", "thumb-placeholder", "no preview"));
      }, { once: true });
      thumb.appendChild(img);
      info.appendChild(el("p", "details", first.details + " · " + flagsText(r.first.flags)));
      if (r.first.cutShort) info.appendChild(el("p", "warning", CUT_SHORT));
      const actions = el("p", "actions");
      actions.appendChild(first.link);
      if (r.second) {
        const second = pictureBlock(entry, r.second, "-2", "Second picture:");
        second.link.classList.add("second");
        actions.appendChild(second.link);
        info.appendChild(el("p", "details", "second picture: " + second.details +
                            (r.second.cutShort ? " · " + CUT_SHORT : "")));
      }
      info.appendChild(actions);
      run.ready++;
    } else if (r.status === "failed") {
      status.textContent = "failed" + (r.variant ? " · " + r.variant : "");
      info.appendChild(el("p", "reason", failureReason(r)));
      thumb.appendChild(el("span", "thumb-placeholder", "✕"));
    } else {
      status.textContent = "not a variant";
      info.appendChild(el("p", "reason", KIND_TEXTS[r.kind] || KIND_TEXTS.other));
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
    let text = run.done + " of " + run.total + " done";
    if (parts.length) text += ": " + parts.join(", ");
    const allDone = run.done === run.total && dirty.size === 0 && unlisted.length === 0;
    if (allDone && run.total) text += " (" + ((performance.now() - run.started) / 1000).toFixed(1) + " s)";
    ui.progressText.textContent = text;
    ui.work.dataset.state = allDone ? "done" : "busy";
    ui.downloadAll.disabled = run.ready === 0;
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

  // ---- Download all ----------------------------------------------------------

  let zipUrl = null;
  ui.downloadAll.addEventListener("click", () => {
    const files = [];
    for (const entry of entries) {
      if (entry.status !== "converted" || !entry.result.first.blob) continue;
      for (const p of [entry.result.first, entry.result.second]) {
        if (p && p.blob) files.push({ name: p.zipName, data: p.blob, size: p.size, crc: p.crc });
      }
    }
    const zip = VeskaZip.makeZip(files, new Date());
    ui.zipStatus.hidden = false;
    if (zip instanceof Error) {
      ui.zipLink.removeAttribute("href");
      ui.zipLink.textContent = "No zip file: " + zip.message + ". Download the pictures one by one.";
      return;
    }
    if (zipUrl) URL.revokeObjectURL(zipUrl);
    zipUrl = URL.createObjectURL(zip);
    ui.zipLink.href = zipUrl;
    ui.zipLink.textContent = "converted-pictures.zip (" + files.length + " pictures, " + bytesText(zip.size) +
                             "): save it again";
    ui.zipLink.click();
  });

  ui.clear.addEventListener("click", () => {
    for (const entry of entries) {
      entry.cleared = true;
      for (const url of entry.urls) URL.revokeObjectURL(url);
    }
    entries = [];
    queue.length = 0;
    unlisted.length = 0;
    dirty.clear();
    if (zipUrl) { URL.revokeObjectURL(zipUrl); zipUrl = null; }
    ui.list.replaceChildren();
    ui.zipStatus.hidden = true;
    resetRun();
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

  // A dropped folder is walked with its subfolders; readEntries hands out a
  // folder's entries in batches until it gives none.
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

  async function walk(entry, found) {
    if (entry.isFile) {
      try {
        found.push({ file: await fileOf(entry), path: entry.fullPath.replace(/^\/+/, "") });
      } catch (error) {
        // A file that vanished or cannot be read is left out.
      }
    } else if (entry.isDirectory) {
      let children = [];
      try { children = await readAll(entry.createReader()); } catch (error) { children = []; }
      children.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
      for (const child of children) await walk(child, found);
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
    const found = plain;
    for (const root of roots) await walk(root, found);
    addFiles(found);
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

  // The page's own report, for whoever drives it (the tests, the console).
  self.veskaPage = {
    reasonFor: failureReason,
    summary: () => ({ total: run.total, done: run.done, counts: Object.assign({}, run.counts),
                      rendered: dirty.size === 0, workerMs: run.workerMs, convertMs: run.convertMs,
                      elapsedMs: performance.now() - run.started,
                      workers: workers.filter((s) => !s.broken).map((s) => (s.limit === 1 ? "page" : "worker")) }),
  };
})();
