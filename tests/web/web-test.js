// Browser tests of the page (build/web/site) in headless Chromium, driven by
// puppeteer-core, against the site served on 127.0.0.1 by the server below.
// The native tool is the oracle: every file must come out of the page with
// the bytes `veska convert FILE -o -` writes, or fail or be left alone where
// the tool does. Every request is recorded: one that leaves the page's
// origin fails the run, as does any console error or page error.
//
//   node web-test.js [--screenshot FILE.png]
//
// VESKA_WEB_ONLY=PATTERN runs only the tests whose names match it.
// VESKA_CHROMIUM names the browser (default: chromium on PATH, then
// /usr/bin/chromium); VESKA_WEB_NODE_MODULES the folder puppeteer-core was
// installed into (default build/web/npm/node_modules); VESKA_WEB_SITE the
// site (default build/web/site).
"use strict";

const assert = require("node:assert/strict");
const { execFileSync, spawnSync } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");

const ROOT = path.resolve(__dirname, "../..");
const SITE = process.env.VESKA_WEB_SITE ? path.resolve(process.env.VESKA_WEB_SITE) : path.join(ROOT, "build/web/site");
const TOOL = path.join(ROOT, "build/native/veska");
const FIXTURES = path.join(ROOT, "build/native/fixtures");
const SAMPLES = path.join(ROOT, "samples");
const modules = process.env.VESKA_WEB_NODE_MODULES || path.join(ROOT, "build/web/npm/node_modules");
const puppeteer = require(path.join(modules, "puppeteer-core"));

const args = process.argv.slice(2);
const screenshotPath = args[0] === "--screenshot" ? path.resolve(args[1]) : null;

// ---- Helpers --------------------------------------------------------------

function chromiumPath() {
  if (process.env.VESKA_CHROMIUM) return process.env.VESKA_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(":")) {
    const candidate = path.join(dir, "chromium");
    if (dir && fs.existsSync(candidate)) return candidate;
  }
  return "/usr/bin/chromium";
}

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "veska-web-test-"));
function stage(dir, name, bytes) {
  const full = path.join(scratch, dir, name);
  fs.mkdirSync(path.dirname(full), { recursive: true });
  fs.writeFileSync(full, bytes);
  return full;
}

// What the tool makes of a file: {code, jpeg, warning}.
function toolConvert(file, second) {
  const run = spawnSync(TOOL, ["convert", ...(second ? ["--second"] : []), file, "-o", "-"],
                        { maxBuffer: 1 << 30 });
  return { code: run.status, jpeg: run.stdout, stderr: run.stderr.toString() };
}

// What the native library reads of each file (ReadKnownJpegHeader), for the
// first and the second picture: {file: [{status, width, height, text}, ...]}.
const LIBRARY = path.join(ROOT, "build/native/libveska32.so");
function nativeFacts(files) {
  const run = spawnSync("python3", ["-c", [
    "import ctypes, json, sys",
    "class Facts(ctypes.Structure):",
    "    _fields_ = [(n, ctypes.c_int) for n in ('structSize status variant pictures width height components '",
    "                'progressive frameCode outputSize streamStart streamEnd where whereCode').split()] + [('text', ctypes.c_char * 256)]",
    "lib = ctypes.CDLL(sys.argv[1])",
    "out = {}",
    "for name in sys.argv[2:]:",
    "    data = open(name, 'rb').read()",
    "    got = []",
    "    for second in (0, 1):",
    "        f = Facts(structSize=ctypes.sizeof(Facts))",
    "        lib.ReadKnownJpegHeader(data, len(data), second, ctypes.byref(f))",
    "        got.append({'status': f.status, 'width': f.width, 'height': f.height, 'components': f.components,",
    "                    'progressive': f.progressive, 'text': f.text.decode()})",
    "    out[name] = got",
    "print(json.dumps(out))",
  ].join("\n"), LIBRARY, ...files]);
  assert.equal(run.status, 0, run.stderr.toString());
  return JSON.parse(run.stdout.toString());
}

// The picture's width and height as libjpeg-turbo's djpeg decodes it.
function decodedSize(jpeg) {
  const run = spawnSync("djpeg", ["-pnm"], { input: jpeg, maxBuffer: 1 << 30 });
  const header = run.stdout.subarray(0, 64).toString("latin1").match(/^P[56]\s+(\d+)\s+(\d+)\s/);
  assert.ok(header, "djpeg decodes it: " + run.stderr.toString());
  return { width: Number(header[1]), height: Number(header[2]) };
}

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8",
  ".wasm": "application/wasm", ".svg": "image/svg+xml", ".png": "image/png",
  ".webmanifest": "application/manifest+json",
};

// The site as any static server gives it: files of the folder, nothing else.
// state.cut: the connection of a request for /flaky/veska32.wasm is cut, as
// a lost connection would. stop() ends the server and every connection.
function serveSite(requests, state) {
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    let name;
    try { name = decodeURIComponent(new URL(req.url, "http://x").pathname); } catch { name = "/"; }
    // The site with parts missing, for the tests of what the page does then:
    // /without-converter/ lacks the module (and its script for a page opened
    // as a file); /flaky/ loses the connection for the module while told to.
    const missing = { "/without-converter/": ["/veska32.wasm", "/veska32-wasm.js"], "/flaky/": [], "/with-headers/": [] };
    const prefix = Object.keys(missing).find((p) => name.startsWith(p));
    if (prefix) name = name.slice(prefix.length - 1);
    if (name.endsWith("/")) name += "index.html";
    if (prefix === "/flaky/" && name === "/veska32.wasm" && state && state.cut) {
      req.socket.destroy();
      return;
    }
    if (prefix && missing[prefix].includes(name)) name = "/missing";
    const file = path.join(SITE, path.normalize(name));
    if (!file.startsWith(SITE + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { "content-type": "text/plain" });
      res.end("not found");
      return;
    }
    // /with-headers/: the headers the README asks a host to send.
    const extra = prefix === "/with-headers/" ? HOST_HEADERS : {};
    res.writeHead(200, { "content-type": CONTENT_TYPES[path.extname(file)] || "application/octet-stream",
                         "cache-control": "no-store", ...extra });
    fs.createReadStream(file).pipe(res);
  });
  server.stop = () => new Promise((resolve) => { server.close(resolve); server.closeAllConnections(); });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// The headers the README's sample configuration sends (its Apache lines).
const HOST_HEADERS = {};
for (const m of fs.readFileSync(path.join(ROOT, "README.md"), "utf8").matchAll(/^ +Header always set (\S+) "(.*)"$/gm)) {
  HOST_HEADERS[m[1].toLowerCase()] = m[2];
}

// The browser's proxy: every request for another host goes here (loopback
// is never proxied) and is refused, so that nothing leaves the machine. The
// browser itself asks a few hosts of its maker for updates and the time
// whatever page it shows (even about:blank), so what decides is the page's
// own record (its requests and its workers'); these are only counted.
function serveProxy(leaks) {
  const server = http.createServer((req, res) => {
    leaks.push(req.method + " " + req.url);
    res.writeHead(403);
    res.end();
  });
  server.on("connect", (req, socket) => {
    leaks.push("CONNECT " + req.url);
    socket.end("HTTP/1.1 403 Forbidden\r\n\r\n");
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// ---- The inputs -------------------------------------------------------------

// Samples and fixtures, under names that tell them apart.
function variantInputs() {
  const inputs = [];
  for (const [dir, prefix] of [[SAMPLES, "sample-"], [FIXTURES, "fixture-"]]) {
    for (const name of fs.readdirSync(dir).sort()) {
      if (!/\.(vok|pic)$/.test(name)) continue;
      const source = path.join(dir, name);
      const expected = fs.existsSync(source + ".expected") ? fs.readFileSync(source + ".expected") : null;
      inputs.push({ name: prefix + name, file: stage("variants", prefix + name, fs.readFileSync(source)),
                    source, expected });
    }
  }
  // A greyscale and a progressive stream, bitmap-wrapped: what the page says
  // of a picture's kind follows the library's reading of it.
  const pic = fs.readFileSync(path.join(SAMPLES, "wrapped-dht.pic"));
  const head = pic.subarray(0, pic.indexOf(Buffer.from([0xFF, 0xD8])));
  const ppm = Buffer.concat([Buffer.from("P6\n40 24\n255\n"), Buffer.from(Array.from({ length: 40 * 24 * 3 }, (_, i) => (i * 37) & 255))]);
  for (const [name, options] of [["made-greyscale.pic", ["-grayscale"]], ["made-progressive.pic", ["-progressive"]]]) {
    const jpeg = execFileSync("cjpeg", options, { input: ppm });
    inputs.push({ name, file: stage("variants", name, Buffer.concat([head, jpeg])), source: null, expected: null });
  }
  return inputs;
}

// Files the library refuses: each its own way of being damaged.
function damagedInputs() {
  const one = fs.readFileSync(path.join(SAMPLES, "shifted-one.vok"));
  const pic = fs.readFileSync(path.join(SAMPLES, "wrapped-dht.pic"));
  const soi = pic.indexOf(Buffer.from([0xFF, 0xD8]));
  const made = {
    "damaged-nostream.vok": Buffer.concat([Buffer.from("VOK94A"), Buffer.alloc(200, 0x55)]),
    "damaged-header-only.vok": one.subarray(0, 30),
    "damaged-nostream.pic": Buffer.concat([pic.subarray(0, soi), Buffer.alloc(300, 0x20)]),
    "damaged-header-only.pic": pic.subarray(0, soi + 30),
  };
  return Object.entries(made).map(([name, bytes]) => ({ name, file: stage("damaged", name, bytes) }));
}

function otherInputs() {
  return [
    { name: "plain.jpg", file: stage("other", "plain.jpg", fs.readFileSync(path.join(FIXTURES, "one.jpg"))),
      kind: "a standard JPEG file" },
    { name: "picture.bmp", file: stage("other", "picture.bmp", fs.readFileSync(path.join(SAMPLES, "picture.bmp"))),
      kind: "bitmap" },
    { name: "notes.txt", file: stage("other", "notes.txt", "not a picture\n"), kind: "another kind" },
    { name: "empty.vok", file: stage("other", "empty.vok", Buffer.alloc(0)), kind: "an empty file", status: "empty" },
  ];
}

// ---- The page -----------------------------------------------------------------

async function openPage(browser, origin, watch, where, setup) {
  const page = await browser.newPage();
  if (setup) await setup(page);
  page.on("console", (msg) => {
    if (msg.type() === "error") watch.errors.push("console: " + msg.text());
  });
  page.on("pageerror", (error) => watch.errors.push("page error: " + error.message));
  page.on("requestfailed", (req) => {
    if (!req.url().startsWith("blob:")) watch.errors.push("request failed: " + req.url());
  });
  page.on("request", (req) => watch.pageRequests.push(req.url()));
  page.on("workercreated", (worker) => watch.workers.push(worker.url()));
  await page.goto(origin + (where || "/"), { waitUntil: "load" });
  return page;
}

// Until the page's converter has loaded (with the page, not with the first file).
async function converterReady(page) {
  await page.waitForFunction(() => self.veskaPage && veskaPage.summary().converter === "ready",
                             { timeout: 20000, polling: 20 });
}

async function upload(page, files) {
  const input = await page.$("input[type=file]");
  await input.uploadFile(...files);
}

async function waitDone(page, count, timeout) {
  await page.waitForFunction((n) => {
    const items = document.querySelectorAll("#files > li");
    if (items.length < n) return false;
    for (const li of items) if (!["converted", "failed", "not a variant", "empty"].includes(li.dataset.status)) return false;
    return true;
  }, { timeout: timeout || 60000, polling: 50 }, count);
}

// Every listed file as the page shows it, with the bytes behind its links.
async function listed(page) {
  return page.evaluate(async () => {
    const bytesOf = async (href) => {
      const buf = new Uint8Array(await (await fetch(href)).arrayBuffer());
      let s = "";
      for (let i = 0; i < buf.length; i += 0x8000) s += String.fromCharCode.apply(null, buf.subarray(i, i + 0x8000));
      return btoa(s);
    };
    const out = [];
    for (const li of document.querySelectorAll("#files > li")) {
      const links = [];
      for (const a of li.querySelectorAll("a[download]")) {
        links.push({ name: a.getAttribute("download"), href: a.href, second: a.classList.contains("second"),
                     bytes: await bytesOf(a.href) });
      }
      // The previews load lazily, as they come into view: the same URL is
      // decoded here to show that the browser can draw it.
      const img = li.querySelector("img");
      let decoded = null;
      if (img) {
        decoded = new Image();
        decoded.src = img.src;
        try { await decoded.decode(); } catch (error) { /* naturalWidth stays 0 */ }
      }
      out.push({
        file: li.dataset.file, status: li.dataset.status, text: li.textContent,
        reason: li.querySelector(".reason") ? li.querySelector(".reason").textContent : "",
        kind: li.querySelector(".kind") ? li.querySelector(".kind").textContent : "",
        warning: li.querySelector(".warning:not(.second-warning)") ?
          li.querySelector(".warning:not(.second-warning)").textContent : "",
        img: img ? { src: img.src, naturalWidth: decoded.naturalWidth, naturalHeight: decoded.naturalHeight } : null,
        links,
      });
    }
    return out;
  });
}


// ---- Memory, long tasks, large files ---------------------------------------------

// The browser's own account of each process's memory (memory-infra, the dump
// behind its task manager): {pid: {type, footprint, peak}} in bytes, peak
// being the largest resident size since the dump before (each dump starts
// the peak afresh).
async function memoryDump(browser) {
  // The browser refuses a dump while another one, or a process's start or
  // end, is under way: it is asked again.
  for (let attempt = 1; ; attempt++) {
    const dump = await memoryDumpOnce(browser);
    if (dump || attempt === 10) { assert.ok(dump, "the browser made its memory dump"); return dump; }
    await new Promise((r) => setTimeout(r, 200));
  }
}
async function memoryDumpOnce(browser) {
  const cdp = await browser.target().createCDPSession();
  const events = [];
  cdp.on("Tracing.dataCollected", (e) => events.push(...e.value));
  const complete = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
  await cdp.send("Tracing.start", { transferMode: "ReportEvents", traceConfig: {
    includedCategories: ["disabled-by-default-memory-infra"], excludedCategories: ["*"],
    memoryDumpConfig: { triggers: [] } } });
  const dump = await cdp.send("Tracing.requestMemoryDump", { deterministic: false, levelOfDetail: "light" });
  await cdp.send("Tracing.end");
  await complete;
  await cdp.detach();
  if (!dump.success) return null;
  const names = {};
  for (const e of events) if (e.ph === "M" && e.name === "process_name") names[e.pid] = e.args.name;
  const out = {};
  for (const e of events) {
    const totals = e.ph === "v" && e.args && e.args.dumps && e.args.dumps.process_totals;
    if (!totals) continue;
    out[e.pid] = { type: names[e.pid] || "?", footprint: parseInt(totals.private_footprint_bytes, 16),
                   peak: parseInt(totals.peak_resident_set_size, 16) };
  }
  return out;
}
// The page's renderer: of the renderers (not the browser's own pages), the one
// that holds the most.
function renderer(dump, key) {
  return Math.max(0, ...Object.values(dump).filter((p) => p.type === "Renderer").map((p) => p[key]));
}
const MiB = 1024 * 1024;

// The page's main-thread tasks of over 50 ms from now on, as the browser
// reports them ('longtask').
function watchLongTasks(page) {
  return page.evaluate(() => {
    self.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) self.__longTasks.push(Math.round(e.duration));
    }).observe({ type: "longtask" });
  });
}
const longTasks = (page) => page.evaluate(() => self.__longTasks.slice());

// A bitmap-wrapped file around a JPEG stream of noise that cjpeg codes into
// about 1.96 bytes a pixel: {file, width, height}.
function largePic(dir, name, width, height) {
  const ppm = path.join(scratch, dir, name + ".ppm");
  fs.mkdirSync(path.dirname(ppm), { recursive: true });
  const fd = fs.openSync(ppm, "w");
  fs.writeSync(fd, "P6\n" + width + " " + height + "\n255\n");
  const row = Buffer.alloc(width * 3 * 64);
  for (let y = 0; y < height; y += 64) {
    require("node:crypto").randomFillSync(row);
    fs.writeSync(fd, row, 0, width * 3 * Math.min(64, height - y));
  }
  fs.closeSync(fd);
  const jpeg = path.join(scratch, dir, name + ".jpg");
  execFileSync("cjpeg", ["-quality", "100", "-outfile", jpeg, ppm]);
  fs.rmSync(ppm);
  const pic = fs.readFileSync(path.join(SAMPLES, "wrapped-dht.pic"));
  const file = path.join(scratch, dir, name);
  fs.writeFileSync(file, pic.subarray(0, pic.indexOf(Buffer.from([0xFF, 0xD8]))));
  fs.appendFileSync(file, fs.readFileSync(jpeg));
  fs.rmSync(jpeg);
  return { file, width, height };
}

// The file behind a download link, saved as the browser saves a download.
async function download(page, selector, dir) {
  fs.mkdirSync(dir, { recursive: true });
  const cdp = await page.createCDPSession();
  await cdp.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: dir, eventsEnabled: true });
  const done = new Promise((resolve) => cdp.on("Browser.downloadProgress", (e) => {
    if (e.state === "completed" || e.state === "canceled") resolve(e.state);
  }));
  const name = await page.$eval(selector, (a) => { a.click(); return a.getAttribute("download"); });
  assert.equal(await done, "completed", "the download of " + name);
  await cdp.detach();
  return path.join(dir, name);
}

// The WCAG contrast ratio of two CSS colours rgb(...).
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/[\d.]+/g).slice(0, 3).map(Number).map((v) => {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

// ---- Tests ----------------------------------------------------------------------

const results = [];
let hugeSize = 0;
// VESKA_WEB_ONLY=PATTERN runs only the tests whose names match it.
const only = process.env.VESKA_WEB_ONLY ? new RegExp(process.env.VESKA_WEB_ONLY) : null;
async function test(name, body) {
  if (only && !only.test(name)) return;
  const started = Date.now();
  try {
    await body();
    results.push({ name, ok: true });
    console.log("ok - " + name + " (" + (Date.now() - started) + " ms)");
  } catch (error) {
    results.push({ name, ok: false });
    console.log("FAIL - " + name + ": " + (error && error.stack ? error.stack : error));
  }
}

async function main() {
  for (const need of [path.join(SITE, "index.html"), TOOL, path.join(FIXTURES, "one.jpg")]) {
    if (!fs.existsSync(need)) throw new Error("missing " + need + " (scripts/web, and the native build)");
  }
  const watch = { errors: [], pageRequests: [], workers: [], served: [], leaks: [] };
  const site = await serveSite(watch.served);
  const proxy = await serveProxy(watch.leaks);
  const origin = "http://127.0.0.1:" + site.address().port;
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "veska-web-chromium-"));
  const downloads = path.join(scratch, "downloads");
  fs.mkdirSync(downloads);
  const browserArgs = [
    "--headless", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
    "--disable-sync", "--no-first-run", "--disable-quic", "--user-data-dir=" + userDataDir,
    "--proxy-server=http://127.0.0.1:" + proxy.address().port, "--window-size=1280,900",
    "--disable-extensions", "--disable-features=NetworkTimeServiceQuerying",
  ];
  if (process.getuid?.() === 0) browserArgs.push("--no-sandbox");
  const browser = await puppeteer.launch({ executablePath: chromiumPath(), headless: true, args: browserArgs,
                                           defaultViewport: { width: 1280, height: 900 } });
  const timings = {};
  try {
    const variants = variantInputs();
    const damaged = damagedInputs();
    const others = otherInputs();
    const samples = fs.readdirSync(SAMPLES).filter((n) => /\.(vok|pic)$/.test(n)).sort()
      .map((n) => path.join(SAMPLES, n));
    let converted = [];

    await test("every sample and fixture gives what the native tool gives: the same bytes, or a refusal with its reason", async () => {
      const page = await openPage(browser, origin, watch);
      await upload(page, variants.map((v) => v.file));
      await waitDone(page, variants.length);
      const shown = await listed(page);
      assert.equal(shown.length, variants.length);
      const facts = nativeFacts(variants.map((v) => v.file));
      let refused = 0;
      for (const v of variants) {
        const item = shown.find((s) => s.file === v.name);
        assert.ok(item, v.name + " is listed");
        const variant = v.name.endsWith(".vok") ? "marker-shifted" : "bitmap-wrapped";
        const [first] = facts[v.file];
        const tool = toolConvert(v.file, false);
        if (tool.code !== 0) {
          // A damaged fixture the library refuses: the page says why, in the
          // native library's words.
          assert.equal(tool.code, 1, v.name + ": " + tool.stderr);
          assert.equal(item.status, "failed", v.name);
          assert.equal(item.links.length, 0, v.name + ": nothing to download");
          assert.ok(first.status < 0, v.name + ": refused by the library");
          assert.equal(item.reason, first.text, v.name);
          refused++;
          continue;
        }
        if (v.expected) assert.ok(tool.jpeg.equals(v.expected), v.name + ": the tool gives the fixture's stream");
        assert.equal(item.status, "converted", v.name);
        assert.equal(item.warning, first.status > 0 ? first.text : "", v.name + ": the library's warning");
        const main = item.links.find((l) => !l.second);
        assert.ok(main && main.href.startsWith("blob:" + origin + "/"), v.name + ": a blob: link");
        assert.equal(main.name, v.name.replace(/\.[^.]*$/, ".jpg"));
        assert.ok(Buffer.from(main.bytes, "base64").equals(tool.jpeg), v.name + ": same bytes as the tool");
        const size = decodedSize(tool.jpeg);
        assert.deepEqual([first.width, first.height], [size.width, size.height], v.name + ": the library's size is djpeg's");
        assert.ok(item.text.includes(size.width + " × " + size.height + " pixels"), v.name + ": " + item.text);
        assert.ok(item.text.includes(tool.jpeg.length.toLocaleString("en") + " bytes"), v.name + ": its size");
        assert.ok(item.text.includes(variant), v.name);
        assert.equal(/ · progressive\b/.test(item.text), first.progressive === 1, v.name + ": progressive as the library reads it");
        assert.equal(/ · greyscale\b/.test(item.text), first.components === 1, v.name + ": greyscale as the library reads it");
        // The tool warns of the same, in the same words.
        assert.equal(item.warning !== "", tool.stderr.includes("warning: "), v.name + ": a warning as the tool's");
        if (item.warning) assert.ok(tool.stderr.includes("warning: " + item.warning), v.name + ": " + tool.stderr);
        assert.ok(item.img, v.name + ": a preview");
        assert.equal(item.img.src, main.href);
        assert.equal(item.img.naturalWidth, size.width, v.name + ": the browser decodes the preview");
        // The second picture, where the file has one.
        const tool2 = toolConvert(v.file, true);
        const second = item.links.find((l) => l.second);
        if (tool2.code === 0 && !tool2.jpeg.equals(tool.jpeg)) {
          assert.ok(second, v.name + ": offers its second picture");
          assert.ok(Buffer.from(second.bytes, "base64").equals(tool2.jpeg), v.name + ": second picture's bytes");
          assert.equal(second.name, v.name.replace(/\.[^.]*$/, "-2.jpg"));
          converted.push({ name: second.name, bytes: tool2.jpeg });
        } else {
          assert.ok(!second, v.name + ": no second picture");
        }
        converted.push({ name: main.name, bytes: tool.jpeg });
      }
      assert.ok(converted.some((c) => c.name.endsWith("-2.jpg")), "some file has a second picture");
      timings.refusedFixtures = refused;

      // "Download all": one zip, saved as a real download, that unpacks to
      // the same files.
      const cdp = await page.createCDPSession();
      await cdp.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloads });
      await page.click("#download-all");
      const zipFile = path.join(downloads, "converted-pictures.zip");
      const deadline = Date.now() + 20000;
      while (!fs.existsSync(zipFile) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
      assert.ok(fs.existsSync(zipFile), "the zip is downloaded");
      const unpacked = path.join(scratch, "unzipped");
      execFileSync("python3", ["-c", [
        "import sys, zipfile",
        "z = zipfile.ZipFile(sys.argv[1])",
        "bad = z.testzip()",
        "assert bad is None, 'bad CRC: %s' % bad",
        "z.extractall(sys.argv[2])",
      ].join("\n"), zipFile, unpacked]);
      // Two inputs of one stem (a.vok, a.pic) give a.jpg and "a (2).jpg".
      const hash = (bytes) => require("node:crypto").createHash("sha256").update(bytes).digest("hex");
      const inZip = fs.readdirSync(unpacked)
        .map((name) => name.replace(/ \(\d+\)(\.jpg)$/, "$1") + " " + hash(fs.readFileSync(path.join(unpacked, name)))).sort();
      assert.deepEqual(inZip, converted.map((c) => c.name + " " + hash(c.bytes)).sort(),
                       "the zip holds every converted picture, with the tool's bytes");
      await page.close();
    });

    await test("plain JPEG files and other files are not a variant", async () => {
      const page = await openPage(browser, origin, watch);
      await upload(page, others.map((o) => o.file));
      await waitDone(page, others.length);
      const shown = await listed(page);
      for (const o of others) {
        const item = shown.find((s) => s.file === o.name);
        assert.equal(item.status, o.status || "not a variant", o.name);
        assert.equal(item.reason, nativeFacts([o.file])[o.file][0].text, o.name + ": the library's words");
        assert.ok(item.kind.includes(o.kind), o.name + ": " + item.kind);
        assert.equal(item.links.length, 0, o.name + ": nothing to download");
      }
      // The tool, given a plain JPEG by name, refuses it and writes nothing.
      const tool = toolConvert(others[0].file, false);
      assert.equal(tool.code, 1);
      assert.equal(tool.jpeg.length, 0, "the tool leaves a plain JPEG alone too");
      assert.ok(tool.stderr.includes("is a standard JPEG file already"), tool.stderr);
      // With a converted file among them: "Show" picks by status, and
      // "Clear the list" empties the page.
      await upload(page, [samples[0]]);
      await waitDone(page, others.length + 1);
      const visible = () => page.$$eval("#files > li", (lis) =>
        lis.filter((li) => getComputedStyle(li).display !== "none").map((li) => li.dataset.file));
      await page.select("#filter", "converted");
      assert.deepEqual(await visible(), [path.basename(samples[0])]);
      await page.select("#filter", "not a variant");
      assert.deepEqual((await visible()).sort(), others.map((o) => o.name).sort());
      await page.select("#filter", "all");
      assert.equal((await visible()).length, others.length + 1);
      const progress = await page.$eval("#progress-text", (e) => e.textContent);
      assert.ok(progress.startsWith("5 of 5 done: 1 converted, 3 not a variant, 1 empty"), progress);
      await page.click("#clear");
      assert.equal(await page.$$eval("#files > li", (lis) => lis.length), 0);
      assert.equal(await page.$eval("#work", (e) => e.hidden), true);
      await page.close();
    });

    await test("what kind a file of neither variant is, the page says as the tool does", async () => {
      // Every kind the tool tells, and each edge of its reading: the bytes
      // after SOI, the bitmap's info header sizes, and a file that is too
      // short for the header it names.
      const one = fs.readFileSync(path.join(FIXTURES, "one.jpg"));
      const bmp = (info, length) => {
        const b = Buffer.alloc(Math.max(length, 18), 0);
        b.write("BM", 0, "latin1");
        b.writeUInt32LE(info >>> 0, 14);
        return b.subarray(0, length);
      };
      const rows = [
        ["empty.bin", Buffer.alloc(0), "empty"],
        ["fill-byte.jpg", Buffer.concat([Buffer.from([0xFF, 0xD8, 0xFF]), one.subarray(2)]), "plain JPEG"],
        ["sof-first.jpg", Buffer.from([0xFF, 0xD8, 0xFF, 0xC0, 0, 0]), "plain JPEG"],
        ["below-c0.jpg", Buffer.from([0xFF, 0xD8, 0xFF, 0xBF, 0, 0]), "other"],
        ["no-marker.jpg", Buffer.concat([Buffer.from([0xFF, 0xD8, 0xFF, 0x00]), one.subarray(4)]), "other"],
        ["soi-ff.jpg", Buffer.from([0xFF, 0xD8, 0xFF]), "other"],
        ...[12, 16, 40, 52, 56, 64, 108, 124].map((info) => ["info-" + info + ".bmp", bmp(info, 14 + info), "bitmap"]),
        ["info-40-cut.bmp", bmp(40, 14 + 39), "other"],
        ["info-41.bmp", bmp(41, 64), "other"],
        ["info-high-byte.bmp", bmp(0x80000028, 64), "other"],
        ["bm-17.bmp", bmp(12, 17), "other"],
        ["bm-text.txt", Buffer.from("BM is not enough\n"), "other"],
      ];
      const files = rows.map(([name, bytes]) => stage("kinds", name, bytes));
      const page = await openPage(browser, origin, watch);
      await upload(page, files);
      await waitDone(page, files.length);
      const shown = await listed(page);
      const toolKinds = { "an empty file": "empty", "plain JPEG": "plain JPEG", bitmap: "bitmap", other: "other" };
      const toolKind = (stderr) => (stderr.includes("standard JPEG") ? "plain JPEG" :
        toolKinds[(stderr.match(/its kind: ([^)]*)\)/) || [])[1]]);
      const pageKind = (text) => (text.includes("empty file") ? "empty" : text.includes("standard JPEG") ? "plain JPEG" :
        text.includes("bitmap") ? "bitmap" : "other");
      rows.forEach(([name, , kind], i) => {
        const item = shown.find((s) => s.file === name);
        assert.equal(item.status, kind === "empty" ? "empty" : "not a variant", name);
        assert.equal(toolKind(toolConvert(files[i], false).stderr), kind, name + ": the tool");
        assert.equal(pageKind(item.kind), kind, name + ": " + item.kind);
      });
      await page.close();
    });

    await test("damaged files fail with their reason", async () => {
      const page = await openPage(browser, origin, watch);
      await upload(page, damaged.map((d) => d.file));
      await waitDone(page, damaged.length);
      const shown = await listed(page);
      const facts = nativeFacts(damaged.map((d) => d.file));
      const reasons = new Set();
      for (const d of damaged) {
        const item = shown.find((s) => s.file === d.name);
        const tool = toolConvert(d.file, false);
        assert.equal(tool.code, 1, d.name + ": the tool refuses it");
        assert.equal(item.status, "failed", d.name);
        assert.ok(item.reason.length > 10, d.name + ": a reason: " + item.reason);
        assert.equal(item.links.length, 0, d.name + ": nothing to download");
        assert.equal(item.reason, facts[d.file][0].text, d.name + ": the library's words");
        reasons.add(item.reason);
      }
      // Each its own way of being damaged, each its own reason.
      assert.ok(reasons.size >= 2, [...reasons].join("; "));
      await page.close();
    });

    await test("200 files finish and the page stays responsive", async () => {
      const page = await openPage(browser, origin, watch);
      const pool = variants.filter((v) => v.name.startsWith("sample-"));
      const files = [];
      for (let i = 0; i < 200; i++) {
        const v = pool[i % pool.length];
        files.push(stage("many", "file-" + String(i).padStart(3, "0") + path.extname(v.name), fs.readFileSync(v.file)));
      }
      // The longest wait between timer ticks and between frames on the
      // page's thread while the files go through: from the moment the page
      // is given them (the input's change event; before it the browser
      // makes the file list, on this thread too when a test sets it) to the
      // last one shown.
      await page.evaluate(() => {
        const probe = self.__probe = { tick: 0, frame: 0, lastTick: performance.now(), lastFrame: performance.now() };
        document.addEventListener("change", () => {
          probe.tick = probe.frame = 0;
          probe.lastTick = probe.lastFrame = performance.now();
        }, { capture: true, once: true });
        probe.timer = setInterval(() => {
          const now = performance.now();
          probe.tick = Math.max(probe.tick, now - probe.lastTick);
          probe.lastTick = now;
        }, 5);
        const frame = (now) => {
          probe.frame = Math.max(probe.frame, now - probe.lastFrame);
          probe.lastFrame = now;
          if (!probe.stop) requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      });
      const started = Date.now();
      await upload(page, files);
      await waitDone(page, files.length, 120000);
      timings.manyMs = Date.now() - started;
      const probe = await page.evaluate(() => ({ tick: self.__probe.tick, frame: self.__probe.frame,
                                                 summary: veskaPage.summary() }));
      // The probe itself: a page thread held for 400 ms must show as such.
      const held = await page.evaluate(async () => {
        const t = performance.now();
        while (performance.now() - t < 400) { /* hold the thread */ }
        await new Promise((resolve) => setTimeout(resolve, 50));
        self.__probe.stop = true;
        clearInterval(self.__probe.timer);
        return self.__probe.tick;
      });
      assert.ok(held >= 390, "the probe sees a held thread: " + held);
      timings.stall = probe;
      assert.equal(probe.summary.counts.converted, 200, JSON.stringify(probe.summary));
      const statuses = await page.$$eval("#files > li", (lis) => lis.map((li) => li.dataset.status));
      assert.equal(statuses.filter((s) => s === "converted").length, 200);
      // Generous: a page that converted on its own thread would stall far longer.
      assert.ok(probe.tick < 250, "longest gap between timer ticks " + probe.tick.toFixed(0) + " ms");
      assert.ok(probe.frame < 250, "longest gap between frames " + probe.frame.toFixed(0) + " ms");
      await page.close();
    });

    await test("a large file converts to the tool's bytes (the module's memory grows)", async () => {
      // A bitmap-wrapped file around a big stream: noise that cjpeg codes
      // into some 20 MB, larger than the module's first memory.
      const width = 4000, height = 2500;
      const ppm = Buffer.alloc(width * height * 3);
      let seed = 7;
      for (let i = 0; i < ppm.length; i++) { seed = (seed * 1103515245 + 12345) >>> 0; ppm[i] = seed >>> 24; }
      const jpeg = execFileSync("cjpeg", ["-quality", "100"], {
        input: Buffer.concat([Buffer.from("P6\n" + width + " " + height + "\n255\n"), ppm]), maxBuffer: 1 << 28 });
      const pic = fs.readFileSync(path.join(SAMPLES, "wrapped-dht.pic"));
      const head = pic.subarray(0, pic.indexOf(Buffer.from([0xFF, 0xD8])));
      const file = stage("large", "large.pic", Buffer.concat([head, jpeg]));
      assert.ok(fs.statSync(file).size > 16 << 20, "larger than 16 MiB: " + fs.statSync(file).size);
      const page = await openPage(browser, origin, watch);
      await upload(page, [file]);
      await waitDone(page, 1);
      const [item] = await listed(page);
      const tool = toolConvert(file, false);
      assert.equal(tool.code, 0);
      assert.equal(item.status, "converted");
      assert.ok(Buffer.from(item.links[0].bytes, "base64").equals(tool.jpeg), "same bytes as the tool");
      assert.ok(item.text.includes(width + " × " + height + " pixels"), item.text);
      const summary = await page.evaluate(() => veskaPage.summary());
      const t0 = process.hrtime.bigint();
      toolConvert(file, false);
      timings.large = { bytes: fs.statSync(file).size, pageMs: summary.convertMs,
                        nativeMs: Number(process.hrtime.bigint() - t0) / 1e6 };
      await page.close();
    });

    await test("a folder chosen with the folder button is walked with its subfolders", async () => {
      const page = await openPage(browser, origin, watch);
      stage("chosen/album", "x.vok", fs.readFileSync(path.join(SAMPLES, "shifted-two.vok")));
      stage("chosen/album/2001", "y.pic", fs.readFileSync(path.join(SAMPLES, "wrapped-nodht.pic")));
      const input = await page.$("#folder-input");
      await input.uploadFile(path.join(scratch, "chosen/album"));
      await waitDone(page, 2);
      const shown = await listed(page);
      assert.deepEqual(shown.map((s) => s.file).sort(), ["album/2001/y.pic", "album/x.vok"]);
      for (const s of shown) assert.equal(s.status, "converted", s.file);
      const second = shown.find((s) => s.file === "album/x.vok").links.find((l) => l.second);
      assert.equal(second && second.name, "x-2.jpg");
      await page.close();
    });

    await test("a dropped folder is walked with its subfolders", async () => {
      const page = await openPage(browser, origin, watch);
      const a = fs.readFileSync(path.join(SAMPLES, "shifted-one.vok"));
      const b = fs.readFileSync(path.join(SAMPLES, "wrapped-dht.pic"));
      stage("drop/archive", "a.vok", a);
      stage("drop/archive/inner/deeper", "b.pic", b);
      stage("drop/archive/inner", "readme.txt", "hello\n");
      const loose = stage("drop", "loose.pic", b);
      const box = await (await page.$("#drop")).boundingBox();
      const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
      const data = { items: [], files: [path.join(scratch, "drop/archive"), loose], dragOperationsMask: 1 };
      const cdp = await page.createCDPSession();
      for (const type of ["dragEnter", "dragOver", "drop"]) {
        await cdp.send("Input.dispatchDragEvent", { type, x: at.x, y: at.y, data });
      }
      await waitDone(page, 4);
      const shown = await listed(page);
      const byName = Object.fromEntries(shown.map((s) => [s.file, s]));
      assert.deepEqual(Object.keys(byName).sort(),
                       ["archive/a.vok", "archive/inner/deeper/b.pic", "archive/inner/readme.txt", "loose.pic"]);
      assert.equal(byName["archive/a.vok"].status, "converted");
      assert.equal(byName["archive/inner/deeper/b.pic"].status, "converted");
      assert.equal(byName["archive/inner/readme.txt"].status, "not a variant");
      assert.ok(Buffer.from(byName["archive/inner/deeper/b.pic"].links[0].bytes, "base64")
                  .equals(toolConvert(path.join(SAMPLES, "wrapped-dht.pic"), false).jpeg));
      await page.close();
    });

    await test("the zip writer: its CRC-32 holds to the plain one, its names are safe and unique", async () => {
      const page = await openPage(browser, origin, watch);
      const mismatches = await page.evaluate(() => {
        const bad = [];
        let seed = 12345;
        for (let n = 0; n < 300; n += 1 + (n >> 3)) {
          const bytes = new Uint8Array(n);
          for (let i = 0; i < n; i++) { seed = (seed * 1103515245 + 12345) >>> 0; bytes[i] = seed >>> 24; }
          if (VeskaZip.crc32(bytes) !== VeskaZip.crc32Reference(bytes)) bad.push(n);
        }
        // The check value of CRC-32: "123456789" gives CBF43926.
        if (VeskaZip.crc32(new TextEncoder().encode("123456789")) !== 0xCBF43926) bad.push("check value");
        return bad;
      });
      assert.deepEqual(mismatches, []);
      // Names as zip keeps them: the same name twice, a climb out of the
      // folder, folders, and a name beyond ASCII.
      const zip = await page.evaluate(async () => {
        const enc = new TextEncoder();
        const files = [["a.jpg", "first"], ["a.jpg", "second"], ["../up/./b.jpg", "climb"], ["dir/c.jpg", ""],
                       ["Fotos/Sommer/Strand – ä.jpg", "utf-8"]]
          .map(([name, text]) => { const data = enc.encode(text); return { name, data, size: data.length, crc: VeskaZip.crc32(data) }; });
        const blob = VeskaZip.makeZip(files, new Date(2001, 6, 15, 12, 30, 10));
        const buf = new Uint8Array(await blob.arrayBuffer());
        let s = "";
        for (const b of buf) s += String.fromCharCode(b);
        return btoa(s);
      });
      const zipFile = stage("zip", "names.zip", Buffer.from(zip, "base64"));
      const listing = JSON.parse(execFileSync("python3", ["-c", [
        "import json, sys, zipfile",
        "z = zipfile.ZipFile(sys.argv[1])",
        "assert z.testzip() is None",
        "print(json.dumps([[i.filename, z.read(i).decode(), list(i.date_time)] for i in z.infolist()]))",
      ].join("\n"), zipFile]).toString());
      assert.deepEqual(listing, [
        ["a.jpg", "first", [2001, 7, 15, 12, 30, 10]], ["a (2).jpg", "second", [2001, 7, 15, 12, 30, 10]],
        ["up/b.jpg", "climb", [2001, 7, 15, 12, 30, 10]], ["dir/c.jpg", "", [2001, 7, 15, 12, 30, 10]],
        ["Fotos/Sommer/Strand – ä.jpg", "utf-8", [2001, 7, 15, 12, 30, 10]],
      ]);
      await page.close();
    });

    // Figures: the samples in the page, on a fresh page and again, against
    // the native tool.
    {
      const page = await openPage(browser, origin, watch);
      let started = Date.now();
      await upload(page, samples);
      await waitDone(page, samples.length);
      const coldMs = Date.now() - started;
      await page.click("#clear");
      started = Date.now();
      await upload(page, samples);
      await waitDone(page, samples.length);
      const warmMs = Date.now() - started;
      const summary = await page.evaluate(() => veskaPage.summary());
      await page.close();
      const out = fs.mkdtempSync(path.join(os.tmpdir(), "veska-web-native-"));
      const t0 = process.hrtime.bigint();
      execFileSync(TOOL, ["convert", ...samples, "-d", out]);
      const nativeMs = Number(process.hrtime.bigint() - t0) / 1e6;
      fs.rmSync(out, { recursive: true, force: true });
      timings.samples = { count: samples.length, coldMs, warmMs, convertMs: summary.convertMs, nativeMs };
    }

    if (screenshotPath) {
      // The samples as a person sees them after dropping them on the page.
      const page = await openPage(browser, origin, watch);
      await page.setViewport({ width: 1100, height: 800, deviceScaleFactor: 1 });
      await upload(page, samples);
      await waitDone(page, samples.length);
      await page.evaluate(() => Promise.all([...document.images].map((img) => img.decode().catch(() => {}))));
      await page.screenshot({ path: screenshotPath, fullPage: true });
      console.log("screenshot: " + path.relative(process.cwd(), screenshotPath));
      await page.close();
    }

    // The samples and a plain JPEG, converted to the tool's bytes: where
    // no worker starts, by the page itself; otherwise in its workers.
    async function convertsSamples(page) {
      await upload(page, [...samples, others[0].file]);
      await waitDone(page, samples.length + 1);
      const shown = await listed(page);
      for (const file of samples) {
        const item = shown.find((s) => s.file === path.basename(file));
        assert.equal(item.status, "converted", item.file);
        assert.ok(Buffer.from(item.links[0].bytes, "base64").equals(toolConvert(file, false).jpeg), item.file);
        assert.ok(item.img.naturalWidth > 0, item.file + ": its preview");
      }
      assert.equal(shown.find((s) => s.file === "plain.jpg").status, "not a variant");
      return page.evaluate(() => veskaPage.summary().workers);
    }
    const own = () => ({ errors: [], pageRequests: [], workers: [], served: [], leaks: [] });
    const noWorkers = (page) => page.evaluateOnNewDocument(() => {
      self.Worker = function Worker() { throw new Error("no workers here"); };
    });

    await test("where no worker can start the page converts by itself", async () => {
      const mine = own();
      const page = await openPage(browser, origin, mine, "/", noWorkers);
      assert.deepEqual(await convertsSamples(page), ["page"]);
      assert.equal(await page.$eval("#page-error", (e) => e.hidden), true);
      assert.deepEqual(mine.errors, []);
      await page.close();
    });

    // Workers that stop: every one of the page's own, by an error thrown in
    // it; or each that is handed a preview (the page's Worker made to stop
    // on one, as a worker out of memory would).
    const stoppingPreviews = (page) => page.evaluateOnNewDocument(() => {
      const Real = self.Worker;
      self.__previewsSent = 0;
      self.Worker = class extends Real {
        postMessage(message, ...rest) {
          if (!message || !message.picture) return super.postMessage(message, ...rest);
          self.__previewsSent++;
          setTimeout(() => this.dispatchEvent(new ErrorEvent("error", { cancelable: true, message: "stopped" })), 20);
        }
      };
    });
    // A picture of more than 4 megapixels, whose preview a worker makes apart.
    const previewed = largePic("previewed", "big.pic", 2400, 2000);

    await test("a worker that stops is replaced by a fresh one; the page does not take over its work", async () => {
      const mine = own();
      const page = await openPage(browser, origin, mine);
      await converterReady(page);
      const started = (await page.evaluate(() => veskaPage.summary().workers)).length;
      assert.ok(started > 0);
      for (let i = 0; i < 100 && page.workers().length < started; i++) await new Promise((r) => setTimeout(r, 20));
      assert.equal(page.workers().length, started);
      for (const worker of page.workers()) {
        await worker.evaluate(() => { setTimeout(() => { throw new Error("stopped"); }, 0); });
      }
      await page.waitForFunction((n) => {
        const kinds = veskaPage.summary().workers;
        return kinds.length === n && kinds.every((k) => k === "worker");
      }, { timeout: 5000, polling: 20 }, started).catch(async () => {
        assert.fail("the workers after they stopped: " + (await page.evaluate(() => veskaPage.summary().workers)).join());
      });
      assert.deepEqual(await convertsSamples(page), Array(started).fill("worker"));
      assert.ok(mine.errors.every((e) => e.includes("stopped")), mine.errors.join("; "));
      await page.close();
    });

    await test("a preview that stops two workers is given up, said so, and the files beside it convert", async () => {
      const mine = own();
      const page = await openPage(browser, origin, mine, "/", stoppingPreviews);
      await converterReady(page);
      await upload(page, [previewed.file, ...samples]);
      await waitDone(page, 1 + samples.length);
      await page.waitForFunction(() => document.querySelector("#files > li .no-preview"), { timeout: 10000 });
      await new Promise((r) => setTimeout(r, 500));
      assert.equal(await page.evaluate(() => self.__previewsSent), 2, "the preview was asked for twice");
      const shown = await listed(page);
      const big = shown.find((s) => s.file === "big.pic");
      assert.equal(big.status, "converted");
      assert.ok(big.text.includes("no preview: the converter stopped on it twice"), big.text);
      assert.ok(Buffer.from(big.links[0].bytes, "base64").equals(toolConvert(previewed.file, false).jpeg));
      for (const file of samples) {
        const item = shown.find((s) => s.file === path.basename(file));
        assert.equal(item.status, "converted", item.file + ": " + item.reason);
      }
      const summary = await page.evaluate(() => veskaPage.summary());
      assert.ok(summary.workers.length > 0 && summary.workers.every((k) => k === "worker"), summary.workers.join());
      await page.close();
    });

    // A 190 MB file: the pictures a camera of 97 megapixels makes, generated
    // here (not kept in the tree).
    const huge = largePic("huge", "huge.pic", 11000, 8800);
    const hugeTool = toolConvert(huge.file, false);
    assert.equal(hugeTool.code, 0, hugeTool.stderr);
    hugeSize = fs.statSync(huge.file).size;
    // The renderer's bound (the README's): about the file's bytes and its
    // picture in one worker's module, the picture on its way out, and the
    // preview's decoder holding the picture while the worker ended after the
    // file may still be going (the page before took 1.5 GiB).
    const RENDERER_BOUND = 720 * MiB;

    // One large file: the tool's bytes, a small preview, the renderer under
    // its bound, and no main-thread task over 100 ms. figures: what it took.
    async function convertsHuge(page, mode) {
      await page.bringToFront();
      await converterReady(page);
      await memoryDump(browser);
      await watchLongTasks(page);
      const started = Date.now();
      await upload(page, [huge.file]);
      await waitDone(page, 1, 120000);
      // Its preview follows, made apart.
      await page.waitForSelector("#files img", { timeout: 60000 });
      const ms = Date.now() - started;
      const peak = renderer(await memoryDump(browser), "peak");
      const tasks = await longTasks(page);
      // The probe itself: a task of 150 ms on the page's thread shows.
      await page.evaluate(() => setTimeout(() => { const t = performance.now(); while (performance.now() - t < 150) { /* hold */ } }, 0));
      await page.waitForFunction((n) => self.__longTasks.slice(n).some((d) => d >= 150), { timeout: 5000 }, tasks.length)
        .catch(() => assert.fail("the probe sees a long task"));
      const item = await page.$eval("#files > li", (li) => ({
        status: li.dataset.status, text: li.textContent,
        img: li.querySelector("img") ? [li.querySelector("img").src, li.querySelector("a.download").href] : null }));
      assert.equal(item.status, "converted", item.text);
      assert.ok(item.text.includes(huge.width + " × " + huge.height + " pixels"), item.text);
      assert.ok(item.img && item.img[0] !== item.img[1], "a preview of its own, not the picture: " + item.img);
      const preview = await page.$eval("#files img", (img) => img.decode().then(() => [img.naturalWidth, img.naturalHeight]));
      assert.ok(Math.max(...preview) <= 256 && preview[0] > 0, "a small preview: " + preview);
      const saved = await download(page, "#files a.download", path.join(scratch, "downloads-" + mode));
      assert.equal(fs.statSync(saved).size, hugeTool.jpeg.length);
      assert.ok(fs.readFileSync(saved).equals(hugeTool.jpeg), "the tool's bytes");
      fs.rmSync(saved);
      assert.ok(Math.max(0, ...tasks) <= 100, mode + ": main-thread tasks " + tasks.join(", ") + " ms");
      assert.ok(peak <= RENDERER_BOUND, mode + ": renderer peak " + (peak / MiB).toFixed(0) + " MiB");
      timings["huge " + mode] = { ms, peak, tasks };
    }

    // The page offline and on a lost connection, its memory and main thread
    // with large files, what assistive technology and small screens get,
    // large folder drops, and what it holds: one table of rows, each a name,
    // the page it starts from (setup: whose record of requests and errors it
    // is, "own" or the run's; a site server of its own, "own" or "flaky",
    // whose module's connection is cut while state.cut holds; the page
    // opened as a file; the path; a hook before the page loads), and what is
    // checked of it.
    const pageRows = [
      {
        name: "opened as a file (file://) the page converts in its workers, a 190 MB file with no task over 100 ms",
        setup: { watch: "own", file: true, where: "/index.html" },
        check: async ({ page, mine }) => {
          const kinds = await convertsSamples(page);
          assert.ok(kinds.length > 0 && kinds.every((k) => k === "worker"), kinds.join());
          await page.click("#clear");
          await convertsHuge(page, "file://");
          assert.deepEqual(mine.errors, []);
          assert.deepEqual(mine.pageRequests.filter((u) => !u.startsWith("file://" + SITE + "/") && !u.startsWith("blob:")), []);
          await page.close();
        },
      },
      {
        name: "a 190 MB file converts with the renderer under its bound and no main-thread task over 100 ms",
        setup: {},
        check: async ({ page }) => {
          await convertsHuge(page, "http");
          await page.close();
        },
      },
      {
        name: "three 190 MB files stay under the bound, and Clear gives the memory back",
        setup: {},
        check: async ({ page }) => {
          await converterReady(page);
          const cdp = await page.createCDPSession();
          await cdp.send("HeapProfiler.collectGarbage");
          const before = renderer(await memoryDump(browser), "footprint");
          const copies = [1, 2, 3].map((n) => {
            const name = path.join(scratch, "huge", "copy-" + n + ".pic");
            fs.linkSync(huge.file, name);
            return name;
          });
          await upload(page, copies);
          await waitDone(page, 3, 180000);
          await page.waitForFunction(() => document.querySelectorAll("#files img").length === 3, { timeout: 60000 });
          const peak = renderer(await memoryDump(browser), "peak");
          const summary = await page.evaluate(() => veskaPage.summary());
          assert.equal(summary.counts.converted, 3);
          assert.ok(peak <= RENDERER_BOUND, "renderer peak " + (peak / MiB).toFixed(0) + " MiB");
          await page.click("#clear");
          await new Promise((r) => setTimeout(r, 300));
          await cdp.send("HeapProfiler.collectGarbage");
          await new Promise((r) => setTimeout(r, 300));
          const after = renderer(await memoryDump(browser), "footprint");
          assert.ok(after - before < 64 * MiB, "after Clear " + (after / MiB).toFixed(0) + " MiB, before " +
                    (before / MiB).toFixed(0) + " MiB");
          timings.hugeThree = { peak, before, after };
          await page.close();
        },
      },
      {
        name: "served with the headers the README gives a host, the page converts; their policy is the page's and more",
        setup: { watch: "own", where: "/with-headers/" },
        check: async ({ page, mine }) => {
          const policy = fs.readFileSync(path.join(SITE, "index.html"), "utf8").match(/content="(default-src[^"]*)"/)[1];
          assert.equal(HOST_HEADERS["content-security-policy"], policy + "; frame-ancestors 'none'");
          assert.equal(HOST_HEADERS["x-content-type-options"], "nosniff");
          await converterReady(page);
          await convertsSamples(page);
          assert.deepEqual(mine.errors, []);
          await page.close();
        },
      },
      {
        name: "offline once loaded: files convert with the connection gone, after a Clear too, and once it is back",
        setup: { watch: "own" },
        check: async ({ page, mine }) => {
          await converterReady(page);
          await page.setOfflineMode(true);
          const requestsBefore = mine.pageRequests.length;
          await convertsSamples(page);
          // Clear starts the workers afresh, with nothing to fetch.
          await page.click("#clear");
          await convertsSamples(page);
          assert.deepEqual(mine.pageRequests.slice(requestsBefore).filter((u) => !u.startsWith("blob:")), [],
                           "nothing is fetched once the page has loaded");
          await page.setOfflineMode(false);
          await page.click("#clear");
          await convertsSamples(page);
          assert.equal(await page.$eval("#page-error", (e) => e.hidden), true);
          assert.deepEqual(mine.errors, []);
          await page.close();
        },
      },
      {
        name: "a converter whose load loses the connection is said so, loaded again, and the waiting files convert",
        setup: { watch: "own", server: "flaky", where: "/flaky/" },
        check: async ({ page, mine, state }) => {
          await page.waitForFunction(() => !document.getElementById("page-error").hidden, { timeout: 10000 });
          const error = await page.$eval("#page-error", (e) => e.textContent);
          assert.ok(error.includes("connection was lost"), error);
          assert.ok(!error.includes("Publish"), "no blame on the site: " + error);
          await upload(page, [samples[0]]);
          await new Promise((r) => setTimeout(r, 300));
          assert.equal(await page.$eval("#files > li", (li) => li.dataset.status), "waiting");
          assert.ok((await page.$eval("#progress-text", (e) => e.textContent)).includes("waiting for the converter"));
          // The connection is back, and the browser says so.
          state.cut = false;
          await page.setOfflineMode(true);
          await page.setOfflineMode(false);
          await waitDone(page, 1, 10000);
          const [item] = await listed(page);
          assert.equal(item.status, "converted");
          assert.ok(Buffer.from(item.links[0].bytes, "base64").equals(toolConvert(samples[0], false).jpeg));
          assert.equal(await page.$eval("#page-error", (e) => e.hidden), true);
          assert.ok(mine.errors.every((e) => e.includes("veska32.wasm") || e.includes("ERR_")), mine.errors.join("; "));
        },
      },
      {
        name: "the service worker serves the page with the server stopped, and the page can be installed",
        setup: { watch: "own", server: "own" },
        check: async ({ page: first, mine, server, served, origin: there }) => {
          await first.waitForFunction(() => navigator.serviceWorker.controller !== null, { timeout: 20000 });
          const cdp = await first.createCDPSession();
          const { installabilityErrors } = await cdp.send("Page.getInstallabilityErrors");
          assert.deepEqual(installabilityErrors, []);
          const manifest = await cdp.send("Page.getAppManifest");
          assert.deepEqual(manifest.errors, []);
          await first.close();
          await server.stop();
          const count = served.length;
          const page = await openPage(browser, there, mine);
          await converterReady(page);
          await convertsSamples(page);
          // The page as kept is the page as built: its content policy too.
          const policy = await page.$eval("meta[http-equiv=Content-Security-Policy]", (m) => m.content);
          assert.ok(fs.readFileSync(path.join(SITE, "index.html"), "utf8").includes('content="' + policy + '"'));
          assert.equal(served.length, count, "nothing reached the stopped server");
          assert.deepEqual(mine.errors, []);
          await page.close();
        },
      },
      {
        name: "every link of 60 entries is in the accessibility tree; the live region is there before the list",
        setup: {},
        check: async ({ page }) => {
          const region = await page.$eval("#announce", (e) => ({ hidden: e.closest("[hidden]") !== null, live: e.getAttribute("aria-live") }));
          assert.deepEqual(region, { hidden: false, live: "polite" });
          const files = [];
          for (let i = 0; i < 60; i++) {
            const source = samples[i % samples.length];
            files.push(stage("sixty", "f" + String(i).padStart(2, "0") + path.extname(source), fs.readFileSync(source)));
          }
          await upload(page, files);
          await waitDone(page, files.length);
          const dom = await page.$$eval("#files a[href]", (links) => links.length);
          const cdp = await page.createCDPSession();
          const { nodes } = await cdp.send("Accessibility.getFullAXTree");
          const links = nodes.filter((n) => !n.ignored && n.role && n.role.value === "link").length;
          assert.ok(dom >= 60, "links in the list: " + dom);
          assert.equal(links, dom, "links in the accessibility tree");
          assert.ok((await page.$eval("#announce", (e) => e.textContent)).startsWith("Done."));
          await page.close();
        },
      },
      {
        name: "the focus ring stands out 3:1 or more in light and dark",
        setup: {},
        check: async ({ page }) => {
          await upload(page, [samples[0]]);
          await waitDone(page, 1);
          for (const scheme of ["light", "dark"]) {
            await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: scheme }]);
            await new Promise((r) => setTimeout(r, 300));  // the panels' colour transitions end
            // Each control in turn, by the keyboard; the ring against what lies
            // around it (the nearest background that is not transparent).
            await page.focus("body");
            const seen = [];
            for (let i = 0; i < 8; i++) {
              await page.keyboard.press("Tab");
              const ring = await page.evaluate(() => {
                const e = document.activeElement;
                // A chooser's input is hidden: the ring is its label's.
                const holder = e.closest("label.button") || (e.matches(":focus-visible") ? e : null);
                if (!holder) return null;
                const style = getComputedStyle(holder);
                let bg = "rgba(0, 0, 0, 0)";
                for (let p = holder.parentElement; p; p = p.parentElement) {
                  bg = getComputedStyle(p).backgroundColor;
                  if (!/rgba\(.*, 0\)$/.test(bg) && bg !== "transparent") break;
                }
                return { id: e.id || e.tagName, style: style.outlineStyle, width: parseFloat(style.outlineWidth),
                         color: style.outlineColor, bg, page: getComputedStyle(document.body).backgroundColor };
              });
              if (!ring) continue;
              assert.equal(ring.style, "solid", JSON.stringify(ring));
              assert.ok(ring.width >= 2, JSON.stringify(ring));
              for (const against of [ring.bg, ring.page]) {
                const ratio = contrast(ring.color, against);
                assert.ok(ratio >= 3, scheme + ": " + ring.id + " ring " + ring.color + " on " + against + ": " + ratio.toFixed(2));
              }
              seen.push(ring.id);
            }
            assert.ok(seen.length >= 3, scheme + ": controls reached " + seen.join());
          }
          await page.emulateMediaFeatures([]);
          await page.close();
        },
      },
      {
        name: "at 375 px the results come into view once files are chosen, and nothing scrolls sideways",
        setup: {},
        check: async ({ page }) => {
          await page.setViewport({ width: 375, height: 667 });
          await upload(page, samples);
          await waitDone(page, samples.length);
          const view = await page.evaluate(() => ({
            work: document.getElementById("work").getBoundingClientRect().top,
            first: document.querySelector("#files > li").getBoundingClientRect().top,
            height: innerHeight, width: document.documentElement.clientWidth,
            scrollWidth: document.documentElement.scrollWidth,
          }));
          assert.ok(view.work >= -1 && view.work < view.height, JSON.stringify(view));
          assert.ok(view.first < view.height, "the first entry is on screen: " + JSON.stringify(view));
          assert.ok(view.scrollWidth <= view.width, "no sideways scroll: " + JSON.stringify(view));
          await page.close();
        },
      },
      {
        name: "files of one name from two folders are told apart",
        setup: {},
        check: async ({ page }) => {
          const a = stage("twice/trip/2001", "photo.vok", fs.readFileSync(path.join(SAMPLES, "shifted-one.vok")));
          const b = stage("twice/home/2001", "photo.vok", fs.readFileSync(path.join(SAMPLES, "shifted-two.vok")));
          // Chosen one by one: the browser gives the name alone.
          await upload(page, [a]);
          await upload(page, [b]);
          // Dropped, two folders of one name: the folder shows (the browser
          // names the second "2001 (1)").
          const box = await (await page.$("#drop")).boundingBox();
          const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
          const data = { items: [], files: [path.dirname(a), path.dirname(b)], dragOperationsMask: 1 };
          const cdp = await page.createCDPSession();
          for (const type of ["dragEnter", "dragOver", "drop"]) await cdp.send("Input.dispatchDragEvent", { type, x: at.x, y: at.y, data });
          await waitDone(page, 4);
          const heads = await page.$$eval("#files > li", (lis) => lis.map((li) =>
            li.querySelector(".name").textContent + " | " + (li.querySelector(".folder") ? li.querySelector(".folder").textContent : "")));
          assert.deepEqual(heads.slice(0, 3), ["photo.vok | ", "photo.vok (2) | ", "photo.vok | in 2001/"]);
          assert.match(heads[3], /^photo\.vok( \(2\))? \| in 2001.*\/$/);
          assert.equal(new Set(heads).size, 4, "four entries told apart: " + heads.join("; "));
          await page.close();
        },
      },
      {
        name: "a 5,000-file folder drop shows its first entry within 500 ms and counts what it finds",
        setup: {},
        check: async ({ page }) => {
          const dir = path.join(scratch, "five-thousand", "album");
          fs.mkdirSync(dir, { recursive: true });
          const one = fs.readFileSync(path.join(SAMPLES, "shifted-one.vok"));
          for (let i = 0; i < 5000; i++) {
            fs.writeFileSync(path.join(dir, "p" + String(i).padStart(4, "0") + (i % 25 ? ".txt" : ".vok")), i % 25 ? "note " + i : one);
          }
          await page.evaluate(() => {
            self.__drop = { at: 0, first: 0, counted: "" };
            document.addEventListener("drop", () => { self.__drop.at = performance.now(); }, { capture: true });
            new MutationObserver(() => {
              if (!self.__drop.first && document.querySelector("#files > li")) {
                self.__drop.first = performance.now();
                self.__drop.counted = document.getElementById("progress-text").textContent;
              }
            }).observe(document.getElementById("files"), { childList: true });
          });
          await watchLongTasks(page);
          const box = await (await page.$("#drop")).boundingBox();
          const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
          const data = { items: [], files: [dir], dragOperationsMask: 1 };
          const cdp = await page.createCDPSession();
          for (const type of ["dragEnter", "dragOver", "drop"]) await cdp.send("Input.dispatchDragEvent", { type, x: at.x, y: at.y, data });
          await page.waitForFunction(() => self.__drop.first > 0, { timeout: 10000 });
          const drop = await page.evaluate(() => self.__drop);
          timings.firstEntryMs = drop.first - drop.at;
          assert.ok(drop.at > 0 && drop.first - drop.at < 500, "first entry after " + (drop.first - drop.at).toFixed(0) + " ms");
          assert.ok(/Reading the folders: [\d,]+ files found/.test(drop.counted), drop.counted);
          await waitDone(page, 5000, 120000);
          const summary = await page.evaluate(() => veskaPage.summary());
          timings.fiveThousandTasks = await longTasks(page);
          assert.deepEqual(summary.counts, { converted: 200, "not a variant": 4800 });
          const first = await page.$eval("#files > li", (li) => li.dataset.file);
          assert.equal(first, "album/p0000.vok");
          await page.close();
        },
      },
      {
        name: "past what it holds without asking, the page asks: it saves what it holds as a zip and lets go of it, or holds more",
        setup: { watch: "own" },  // the zip let go of is refused: a console error by design
        check: async ({ page, mine }) => {
          await converterReady(page);
          await page.evaluate(() => veskaPage.setHoldStep(1));
          // First a picture with a preview of its own, which the page holds too.
          const files = [stage("hold", "big.pic", fs.readFileSync(previewed.file))];
          for (let i = 0; i < 40; i++) {
            const source = samples[i % samples.length];
            files.push(stage("hold", "h" + String(i).padStart(2, "0") + path.extname(source), fs.readFileSync(source)));
          }
          await upload(page, files);
          await page.waitForSelector("#hold:not([hidden])", { timeout: 10000 });
          // What was under way when it asked is drawn, the preview too.
          await page.waitForFunction(() => {
            const s = veskaPage.summary();
            return s.inFlight === 0 && s.rendered && document.querySelector("#files img[alt='Preview of big.jpg']") &&
              document.querySelectorAll("#files > li[data-status=converted]").length === s.counts.converted;
          }, { timeout: 20000, polling: 50 });
          await new Promise((r) => setTimeout(r, 300));
          const paused = await page.evaluate(() => veskaPage.summary());
          assert.ok(paused.done < files.length, JSON.stringify(paused));
          const text = await page.$eval("#hold-text", (e) => e.textContent);
          assert.ok(text.includes("files wait") && text.includes("Save them as a zip"), text);
          assert.equal(await page.$eval("#announce", (e) => e.textContent), text);
          // Saved as a zip: a real download, the tool's bytes, and the page lets go.
          const dir = path.join(scratch, "hold-downloads");
          fs.mkdirSync(dir, { recursive: true });
          const cdp = await page.createCDPSession();
          await cdp.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: dir, eventsEnabled: true });
          const downloaded = () => new Promise((resolve) => {
            const seen = (e) => {
              if (e.state !== "completed" && e.state !== "canceled") return;
              cdp.off("Browser.downloadProgress", seen);
              resolve(e.state);
            };
            cdp.on("Browser.downloadProgress", seen);
          });
          // A zip made before with "Download all" holds the same pictures.
          let done = downloaded();
          await page.click("#download-all");
          assert.equal(await done, "completed");
          const earlierZip = await page.$eval("#zip-link", (a) => a.href);
          assert.ok(earlierZip.startsWith("blob:"), earlierZip);
          const drawn = await page.$$eval("#files > li[data-status=converted]", (lis) => lis.map((li) => li.dataset.file));
          assert.ok(drawn.includes("big.pic"), drawn.join());
          // What it holds once it has saved, before it goes on with the files that wait.
          await page.evaluate(() => document.getElementById("hold-save").addEventListener("click", () => {
            self.__heldAfterSave = veskaPage.summary().held;
          }));
          done = downloaded();
          await page.click("#hold-save");
          assert.equal(await done, "completed");
          // Every picture drawn was saved: the page holds nothing, previews
          // included, and the zip made before is let go of.
          const afterSave = await page.evaluate(async (href) => {
            let earlier = "kept";
            try { await fetch(href); } catch (error) { earlier = "let go of"; }
            return { held: self.__heldAfterSave, earlier, link: document.getElementById("zip-link").hasAttribute("href"),
                     shown: !document.getElementById("zip-status").hidden };
          }, earlierZip);
          assert.deepEqual(afterSave, { held: 0, earlier: "let go of", link: false, shown: false });
          const listing = JSON.parse(execFileSync("python3", ["-c", [
            "import json, sys, zipfile",
            "z = zipfile.ZipFile(sys.argv[1])",
            "assert z.testzip() is None",
            "print(json.dumps({i.filename: z.read(i).hex() for i in z.infolist()}))",
          ].join("\n"), path.join(dir, "converted-pictures-1.zip")], { maxBuffer: 1 << 28 }).toString());
          const savedFiles = await page.$$eval("#files > li", (lis) => lis
            .filter((li) => li.querySelector(".saved"))
            .map((li) => [li.dataset.file, li.querySelector(".saved").textContent, li.querySelectorAll("a[href]").length]));
          assert.ok(savedFiles.length > 0 && savedFiles.length >= drawn.length, savedFiles.length + " saved of " + drawn.length);
          for (const [name, where, links] of savedFiles) {
            assert.equal(where, "saved in converted-pictures-1.zip");
            assert.equal(links, 0, name + ": let go of, no download left");
            const jpeg = name.replace(/\.[^.]*$/, ".jpg");
            const source = path.join(scratch, "hold", name);
            assert.equal(listing[jpeg], toolConvert(source, false).jpeg.toString("hex"), jpeg + " in the zip");
          }
          await page.evaluate(() => veskaPage.setHoldStep(1 << 30));
          await page.waitForSelector("#hold:not([hidden])", { timeout: 10000 }).catch(() => {});
          if (!(await page.$eval("#hold", (e) => e.hidden))) await page.click("#hold-more");
          await waitDone(page, files.length);
          assert.equal(await page.$eval("#hold", (e) => e.hidden), true);
          const summary = await page.evaluate(() => veskaPage.summary());
          assert.equal(summary.counts.converted, files.length);
          assert.ok(mine.errors.every((e) => e.includes("ERR_FILE_NOT_FOUND")), mine.errors.join("; "));
          await page.close();
        },
      },
    ];
    for (const row of pageRows) {
      await test(row.name, async () => {
        const setup = row.setup;
        const ctx = { mine: setup.watch === "own" ? own() : watch, origin };
        if (setup.server) {
          ctx.served = [];
          ctx.state = { cut: setup.server === "flaky" };
          ctx.server = await serveSite(ctx.served, ctx.state);
          ctx.origin = "http://127.0.0.1:" + ctx.server.address().port;
        } else if (setup.file) {
          ctx.origin = "file://" + SITE;
        }
        try {
          ctx.page = await openPage(browser, ctx.origin, ctx.mine, setup.where, setup.before);
          await row.check(ctx);
        } finally {
          if (ctx.page && !ctx.page.isClosed()) await ctx.page.close();
          if (ctx.server) await ctx.server.stop();
        }
      });
    }

    await test("without its converter the page says so and the files fail", async () => {
      const own = { errors: [], pageRequests: [], workers: [], served: [], leaks: [] };
      const page = await openPage(browser, origin, own, "/without-converter/");
      await upload(page, [variants[0].file, others[0].file]);
      await waitDone(page, 2);
      const shown = await listed(page);
      for (const s of shown) {
        assert.equal(s.status, "failed", s.file);
        assert.ok(s.reason.includes("converter"), s.reason);
      }
      const error = await page.$eval("#page-error", (e) => (e.hidden ? "" : e.textContent));
      assert.ok(error.includes("could not be loaded"), error);
      await page.close();
    });

    await test("the page's own policy refuses requests to other origins", async () => {
      // A page of its own, whose refusals (console errors by design) are
      // not the run's; the proxy shows whether anything got past.
      const own = { errors: [], pageRequests: [], workers: [], served: [], leaks: [] };
      const page = await openPage(browser, origin, own);
      const before = watch.leaks.length;
      const outcome = await page.evaluate(async () => {
        const violations = [];
        document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
        let fetched = "sent";
        try { await fetch("http://example.invalid/probe"); } catch (error) { fetched = "refused"; }
        await new Promise((resolve) => {
          const img = new Image();
          img.onload = img.onerror = resolve;
          img.src = "http://example.invalid/probe.png";
        });
        await new Promise((resolve) => setTimeout(resolve, 100));
        return { fetched, violations };
      });
      assert.equal(outcome.fetched, "refused");
      assert.ok(outcome.violations.includes("connect-src"), JSON.stringify(outcome.violations));
      assert.ok(outcome.violations.includes("img-src"), JSON.stringify(outcome.violations));
      // The workers, which hold the files' bytes, are held to the page's
      // policy too, whatever headers the site is served with: each of the
      // page's own workers tries a request of its own.
      await upload(page, [variants[0].file]);
      await waitDone(page, 1);
      const workers = page.workers();
      assert.ok(workers.length > 0, "the page started its workers");
      for (const worker of workers) {
        const fetched = await worker.evaluate(async () => {
          try { await fetch("http://example.invalid/from-worker"); return "sent"; } catch (error) { return "refused"; }
        });
        assert.equal(fetched, "refused", worker.url());
      }
      await new Promise((resolve) => setTimeout(resolve, 100));
      assert.deepEqual(watch.leaks.slice(before).filter((l) => l.includes("example.invalid")), []);
      await page.close();
    });

    await test("no request leaves the origin, no console or page error", async () => {
      const foreign = watch.pageRequests.filter((u) => !u.startsWith(origin + "/") && !u.startsWith("blob:" + origin + "/"));
      assert.deepEqual(foreign, [], "requests of the page outside its origin");
      assert.ok(watch.pageRequests.some((u) => u === origin + "/veska32.wasm"), "the workers' requests are seen");
      assert.ok(watch.served.some((u) => u.endsWith("/veska32.wasm")), "the module came from the site");
      assert.ok(watch.workers.length > 0, "conversions ran in workers");
      assert.deepEqual(watch.errors, []);
    });
  } finally {
    await browser.close();
    site.close();
    proxy.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
    fs.rmSync(scratch, { recursive: true, force: true });
  }

  if (timings.samples) {
    const t = timings.samples;
    console.log("figures: the " + t.count + " samples in the page: " + t.coldMs + " ms from upload to all shown on a fresh page, " +
                t.warmMs + " ms again on the same page; in the module (copy in, convert, copy out) " +
                t.convertMs.toFixed(2) + " ms; the native tool (veska convert -d, a process writing " +
                "and flushing each file) " + t.nativeMs.toFixed(1) + " ms");
  }
  if (timings.large) {
    console.log("figures: a " + (timings.large.bytes / 1048576).toFixed(1) + " MiB file: " + timings.large.pageMs.toFixed(1) +
                " ms in the module (copy in, convert, copy out); the native tool " + timings.large.nativeMs.toFixed(1) +
                " ms (a process reading the file and writing the picture to a pipe)");
  }
  console.log("note: the browser's own background requests, refused by the test's proxy: " + watch.leaks.length);
  for (const mode of ["http", "file://"]) {
    const t = timings["huge " + mode];
    if (!t) continue;
    console.log("figures: a " + (hugeSize / 1048576).toFixed(0) + " MiB file (" + mode + "): " + t.ms + " ms from upload to " +
                "shown; the renderer's peak " + (t.peak / MiB).toFixed(0) + " MiB; the longest main-thread task " +
                Math.max(0, ...t.tasks) + " ms (of " + t.tasks.length + " over 50 ms)");
  }
  if (timings.hugeThree) {
    const t = timings.hugeThree;
    console.log("figures: three of them: the renderer's peak " + (t.peak / MiB).toFixed(0) + " MiB; its footprint " +
                (t.before / MiB).toFixed(0) + " MiB before, " + (t.after / MiB).toFixed(0) + " MiB after Clear");
  }
  if (timings.firstEntryMs !== undefined) {
    console.log("figures: a 5,000-file folder drop: the first entry " + timings.firstEntryMs.toFixed(0) + " ms after the drop; " +
                "main-thread tasks over 50 ms: " + (timings.fiveThousandTasks.join(", ") || "none"));
  }
  if (timings.stall) {
    console.log("figures: 200 files in " + timings.manyMs + " ms; longest gap between timer ticks " +
                timings.stall.tick.toFixed(0) + " ms, between frames " + timings.stall.frame.toFixed(0) + " ms");
  }
  const passed = results.filter((r) => r.ok).length;
  console.log("web: " + passed + " passed, " + (results.length - passed) + " failed");
  process.exitCode = passed === results.length ? 0 : 1;
}

main().catch((error) => {
  console.log("FAIL - the browser tests could not run: " + (error && error.stack ? error.stack : error));
  console.log("web: 0 passed, 1 failed");
  process.exitCode = 1;
});
