// The converter: the library built to WebAssembly (createVeska32, from
// veska32.js) and what the page needs around it. It runs in the page's
// workers (worker.js), or on the page's own thread where no worker can
// start. The page compiles the module once and hands it over
// (VeskaConverter.setModule), so that nothing is fetched after the page has
// loaded. VeskaConverter.convert(file) reads a File and answers with what
// it is and, for a variant, the converted pictures as Blobs made here, with
// a small preview for a large picture.
"use strict";

(function () {
  // A file is read into the module's memory, which ends at 2 GiB, and the
  // picture made from it needs as much again.
  const MAX_INPUT = 768 * 1024 * 1024;
  // The file goes into the module's memory in slices, so that no second
  // whole copy of it is held on the way.
  const SLICE = 8 * 1024 * 1024;
  // A picture of more pixels gets a preview made here, at most PREVIEW_SIDE
  // pixels a side, decoded at a reduced scale: the page never decodes it at
  // full size for a thumbnail.
  const PREVIEW_PIXELS = 4 * 1000 * 1000;
  const PREVIEW_SIDE = 256;

  let compiled = null;
  let modulePromise = null;
  function setModule(wasmModule) {
    compiled = wasmModule;
    modulePromise = null;
  }

  function module() {
    if (modulePromise === null) {
      const wasm = compiled;
      modulePromise = new Promise((resolve, reject) => {
        if (!wasm) throw new Error("the library's module was not handed over");
        createVeska32({
          instantiateWasm(imports, receive) {
            WebAssembly.instantiate(wasm, imports).then((instance) => receive(instance, wasm), reject);
            return {};
          },
        }).then(resolve, reject);
      });
    }
    return modulePromise;
  }

  // What kind of file one that is neither variant is, by the same rules as
  // the tool's: a standard JPEG begins FF D8 and a marker (FF and a code
  // byte, or a fill byte FF); a bitmap "BM" and the size of an info header
  // bitmaps have (OS/2's 12, 16 and 64, Windows' 40, 52, 56, 108 and 124)
  // that the file holds.
  const INFO_SIZES = [12, 16, 40, 52, 56, 64, 108, 124];
  function kindOf(bytes, length) {
    if (length === 0) return "empty";
    if (bytes.length >= 4 && bytes[0] === 0xFF && bytes[1] === 0xD8 && bytes[2] === 0xFF && bytes[3] >= 0xC0) {
      return "plain JPEG";
    }
    if (bytes.length >= 18 && bytes[0] === 0x42 && bytes[1] === 0x4D) {
      const info = (bytes[14] | bytes[15] << 8 | bytes[16] << 16 | bytes[17] << 24) >>> 0;
      if (INFO_SIZES.includes(info) && 14 + info <= length) return "bitmap";
    }
    return "other";
  }

  // What the library reads of the file before it converts
  // (ReadKnownJpegHeader): VESKA_JPEG_FACTS, fourteen ints and a 256-byte
  // text, in the header's order.
  const FACT_FIELDS = ["structSize", "status", "variant", "pictures", "width", "height", "components", "progressive",
                       "frameCode", "outputSize", "streamStart", "streamEnd", "where", "whereCode"];
  const FACTS_SIZE = FACT_FIELDS.length * 4 + 256;
  const VARIANTS = { 1: "marker-shifted", 2: "bitmap-wrapped" };
  const utf8 = new TextDecoder();

  function factsAt(M, input, length, second, at) {
    new Int32Array(M.HEAPU8.buffer, at, 1)[0] = FACTS_SIZE;
    M._ReadKnownJpegHeader(input, length, second ? 1 : 0, at);
    const ints = new Int32Array(M.HEAPU8.buffer, at, FACT_FIELDS.length);
    const facts = {};
    FACT_FIELDS.forEach((name, i) => { facts[name] = ints[i]; });
    const text = M.HEAPU8.subarray(at + FACT_FIELDS.length * 4, at + FACTS_SIZE);
    const end = text.indexOf(0);
    facts.text = utf8.decode(text.subarray(0, end < 0 ? text.length : end));
    return facts;
  }

  // One conversion of the bytes at `input` in the module's memory: the new
  // block, locked, with a view of its bytes made afresh at each call (the
  // memory may grow, and a view made before no longer sees it); or null.
  function convertAt(M, input, length, outs, second) {
    const block = M._ConvertKnownJpegImage(input, length, outs, outs + 4, second ? 1 : 0);
    if (block === 0) return null;
    const [size, flags] = new Int32Array(M.HEAPU8.buffer, outs, 2);
    const data = M._GlobalLock(block);
    if (data === 0 || size <= 0 || M._GlobalSize(block) < size) {
      if (data !== 0) M._GlobalUnlock(block);
      M._GlobalFree(block);
      return null;
    }
    return {
      flags,
      view: () => M.HEAPU8.subarray(data, data + size),
      release: () => { M._GlobalUnlock(block); M._GlobalFree(block); },
    };
  }

  // The bytes as a Blob made of parts, each copied on its own, so that the
  // browser may take each away before the next.
  function blobOf(bytes) {
    const parts = [];
    for (let offset = 0; offset < bytes.length; offset += SLICE) parts.push(new Blob([bytes.subarray(offset, offset + SLICE)]));
    return new Blob(parts, { type: "image/jpeg" });
  }

  // A converted picture as the page keeps it: its bytes in a Blob (copied
  // once, here, out of the module's memory), its CRC for the zip, its facts.
  function picture(out, facts) {
    const bytes = out.view();
    return {
      blob: blobOf(bytes),
      size: bytes.length,
      crc: VeskaZip.crc32(bytes),
      // The library's facts of the stream: its frame header's size (0: none).
      width: facts.width,
      height: facts.height,
      components: facts.components,
      progressive: facts.progressive === 1,
      flags: out.flags,
      status: facts.status,
      // What the library says of a stream it converts with a warning (cut
      // short, or damaged); "" when it is whole.
      warning: facts.status > 0 ? facts.text : "",
      preview: null,
      previewWanted: false,
    };
  }

  // A small preview of a large picture, made apart (makePreview): the browser
  // can decode it at a reduced scale.
  function wantsPreview(p) {
    return p.width > 0 && p.height > 0 && p.width * p.height > PREVIEW_PIXELS &&
           typeof ImageDecoder === "function" && typeof OffscreenCanvas === "function";
  }

  // A small preview of a large picture, decoded at a reduced scale (asked
  // for less, ImageDecoder gives a JPEG at 1/2, 1/4 or 1/8 of its size): a
  // PNG Blob, or null (the page then shows none).
  async function makePreview(p) {
    if (!wantsPreview(p)) return null;
    const scale = PREVIEW_SIDE / Math.max(p.width, p.height);
    const width = Math.max(1, Math.round(p.width * scale));
    const height = Math.max(1, Math.round(p.height * scale));
    let decoder = null;
    try {
      decoder = new ImageDecoder({ type: "image/jpeg", data: p.blob.stream(), desiredWidth: width, desiredHeight: height });
      const { image } = await decoder.decode();
      const canvas = new OffscreenCanvas(width, height);
      canvas.getContext("2d").drawImage(image, 0, 0, width, height);
      image.close();
      return await canvas.convertToBlob({ type: "image/png" });
    } catch (error) {
      return null;
    } finally {
      if (decoder) decoder.close();
    }
  }

  // The file into the module's memory at `at`, through one slice-sized
  // buffer read into again and again where the browser can (a byte stream's
  // reader), so that no copies of the file wait for the garbage collector.
  async function readInto(M, file, at) {
    let reader = null;
    try { reader = file.stream().getReader({ mode: "byob" }); } catch (error) { reader = null; }
    if (reader === null) {
      for (let offset = 0; offset < file.size; offset += SLICE) {
        const part = new Uint8Array(await file.slice(offset, offset + SLICE).arrayBuffer());
        M.HEAPU8.set(part, at + offset);
      }
      return;
    }
    let buffer = new ArrayBuffer(Math.min(SLICE, Math.max(file.size, 1)));
    let offset = 0;
    for (;;) {
      const { value, done } = await reader.read(new Uint8Array(buffer));
      if (done) break;
      if (offset + value.length > file.size) throw new Error("the file grew while it was read");
      M.HEAPU8.set(value, at + offset);
      offset += value.length;
      buffer = value.buffer;
    }
    if (offset !== file.size) throw new Error("the file changed while it was read");
  }

  async function convertFile(file) {
    const started = performance.now();
    if (file.size > MAX_INPUT) {
      return { status: "failed", variant: null, check: null,
               reason: "too large for the page (at most 768 MiB); the veska tool converts it" };
    }
    const M = await module();
    const length = file.size;
    // The file, then its size and flags, aligned, then the facts.
    const input = M._malloc(length + 12 + FACTS_SIZE);
    if (input === 0) {
      return { status: "failed", variant: null, check: null, reason: "not enough memory in the page for this file" };
    }
    const outs = input + ((length + 3) & ~3);
    const factsAddress = outs + 8;
    const held = [];
    let inputHeld = true;
    const letGo = () => {
      for (const block of held.splice(0)) block.release();
      if (inputHeld) M._free(input);
      inputHeld = false;
    };
    try {
      try {
        await readInto(M, file, input);
      } catch (error) {
        return { status: "failed", variant: null, check: null,
                 reason: "the file could not be read (" + (error && error.message ? error.message : String(error)) + ")" };
      }
      // The time in the module: the checks, the conversions and copying the
      // pictures out.
      const t0 = performance.now();
      const facts = factsAt(M, input, length, false, factsAddress);
      const variant = VARIANTS[facts.variant] || null;
      if (variant === null) {
        return { status: length === 0 ? "empty" : "not a variant", variant: null, check: facts.status, text: facts.text,
                 kind: kindOf(M.HEAPU8.subarray(input, input + Math.min(length, 18)), length) };
      }
      const first = facts.status >= 0 ? convertAt(M, input, length, outs, false) : null;
      if (first === null) {
        return { status: "failed", variant, check: facts.status,
                 text: facts.status >= 0 ? "" : facts.text,
                 reason: facts.status >= 0 ? "not enough memory in the page for its picture" : "" };
      }
      held.push(first);
      const result = { status: "converted", variant, check: facts.status, first: picture(first, facts), second: null };
      if (facts.pictures > 1) {
        const facts2 = factsAt(M, input, length, true, factsAddress);
        const second = facts2.status >= 0 ? convertAt(M, input, length, outs, true) : null;
        if (facts2.status < 0) result.secondText = facts2.text;
        else if (second === null) result.secondText = "not enough memory in the page for it";
        if (second !== null) {
          held.push(second);
          if (!sameBytes(second.view(), first.view())) result.second = picture(second, facts2);
        }
      }
      const convertMs = performance.now() - t0;
      // The pictures are out: the module's blocks are let go of.
      letGo();
      // A large picture's preview (the page shows the first picture's) is
      // made apart (makePreview), by a worker whose memory is not taken by a
      // large file's bytes already.
      result.first.previewWanted = wantsPreview(result.first);
      result.ms = performance.now() - started;
      result.convertMs = convertMs;
      return result;
    } finally {
      letGo();
    }
  }

  function sameBytes(a, b) {
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
  }

  // What the page shows for a file, whatever went wrong: a module that
  // stopped (it ran out of memory) is made anew for the next file.
  async function convert(file) {
    try {
      return await convertFile(file);
    } catch (error) {
      modulePromise = null;
      return { status: "failed", variant: null, check: null,
               reason: "the converter stopped: " + (error && error.message ? error.message : String(error)) };
    }
  }

  // How much memory the module holds now (it grows and never shrinks: the
  // page starts a fresh worker once one has grown large).
  async function heapBytes() {
    return modulePromise === null ? 0 : (await modulePromise).HEAPU8.length;
  }

  self.VeskaConverter = { setModule, convert, makePreview, heapBytes };
})();
