// The converter: the library built to WebAssembly (createVeska32, from
// veska32.js) and what the page needs around it. A
// worker loads it (worker.js), or the page itself where it can start no
// worker. VeskaConverter.convert(file) reads a File and answers with what
// it is and, for a variant, the converted pictures' bytes.
"use strict";

(function () {
  // A file is copied into the module's memory, which ends at 2 GiB, and the
  // picture made from it needs as much again.
  const MAX_INPUT = 768 * 1024 * 1024;

  let modulePromise = null;
  function module() {
    // The module's bytes come from veska32.wasm beside the script, or from
    // veska32-wasm.js where the page has loaded that.
    // In a worker started from a blob: address, the file is looked for in the
    // site's folder, not beside that address.
    if (modulePromise === null) {
      const options = self.VESKA32_WASM ? { wasmBinary: self.VESKA32_WASM } : {};
      if (self.VESKA32_FOLDER) options.locateFile = (name) => self.VESKA32_FOLDER + name;
      modulePromise = createVeska32(options);
    }
    return modulePromise;
  }

  function kindOf(bytes) {
    if (bytes.length >= 3 && bytes[0] === 0xFF && bytes[1] === 0xD8 && bytes[2] === 0xFF) return "plain JPEG";
    if (bytes.length >= 2 && bytes[0] === 0x42 && bytes[1] === 0x4D) return "bitmap";
    return "other";
  }

  // Width and height from the frame header (SOF0 to SOF15 but DHT, JPG and
  // DAC), found by stepping from the SOI over each segment by its length
  // and, as decoders do, over bytes between segments that are no marker;
  // null when there is none before the first SOS.
  function frameSize(jpeg) {
    let i = 2;
    while (i + 4 <= jpeg.length) {
      if (jpeg[i] !== 0xFF) { i++; continue; }
      const m = jpeg[i + 1];
      if (m === 0xFF) { i++; continue; }
      if (m === 0x01 || (m >= 0xD0 && m <= 0xD8)) { i += 2; continue; }
      if (m === 0xD9 || m === 0xDA) return null;
      const length = jpeg[i + 2] << 8 | jpeg[i + 3];
      if (m >= 0xC0 && m <= 0xCF && m !== 0xC4 && m !== 0xC8 && m !== 0xCC) {
        if (i + 9 > jpeg.length) return null;
        return { height: jpeg[i + 5] << 8 | jpeg[i + 6], width: jpeg[i + 7] << 8 | jpeg[i + 8] };
      }
      i += 2 + length;
    }
    return null;
  }

  function endsWithEoi(jpeg) {
    const n = jpeg.length;
    return n >= 2 && jpeg[n - 2] === 0xFF && jpeg[n - 1] === 0xD9;
  }

  // One conversion of the bytes at `input` in the module's memory: the new
  // block's bytes copied out, the block freed; or null.
  function convertAt(M, input, length, outs, second) {
    const block = M._ConvertKnownJpegImage(input, length, outs, outs + 4, second ? 1 : 0);
    if (block === 0) return null;
    const view = () => new Int32Array(M.HEAPU8.buffer, outs, 2);
    const [size, flags] = view();
    let jpeg = null;
    const data = M._GlobalLock(block);
    if (data !== 0 && size > 0 && M._GlobalSize(block) >= size) {
      jpeg = M.HEAPU8.slice(data, data + size);
      M._GlobalUnlock(block);
    }
    M._GlobalFree(block);
    return jpeg === null ? null : { jpeg, flags };
  }

  // The check's status for the first or second picture: 0 whole, 1 cut short,
  // negative refused; null when the library has no check.
  function checkAt(M, input, length, second) {
    if (!VESKA32.hasCheck) return null;
    return M._CheckKnownJpegImage(input, length, second ? 1 : 0);
  }

  function picture(converted, status) {
    const size = frameSize(converted.jpeg);
    return {
      jpeg: converted.jpeg,
      size: converted.jpeg.length,
      crc: VeskaZip.crc32(converted.jpeg),
      width: size ? size.width : null,
      height: size ? size.height : null,
      flags: converted.flags,
      check: status,
      // Cut short: the stream has no end-of-image marker, so the picture ends
      // where the file does. The check says so; without it the output shows
      // it (entropy-coded data never holds FF D9).
      cutShort: status !== null ? status === 1 : !endsWithEoi(converted.jpeg),
    };
  }

  async function convertFile(file) {
    const started = performance.now();
    if (file.size > MAX_INPUT) {
      return { status: "failed", variant: null, check: null,
               reason: "too large for the page (at most 768 MiB); the veska tool converts it" };
    }
    const bytes = new Uint8Array(await file.arrayBuffer());
    const M = await module();
    const length = bytes.length;
    const input = M._malloc(length + 12);
    if (input === 0) {
      return { status: "failed", variant: null, check: null, reason: "not enough memory in the page for this file" };
    }
    const outs = input + ((length + 3) & ~3);  // the size and flags, aligned, after the file
    // The time in the module: copying the file in, the checks, the
    // conversions and copying the pictures out.
    let inModule = performance.now();
    const lap = () => { const t = performance.now(); const ms = t - inModule; inModule = t; return ms; };
    let convertMs = 0;
    try {
      M.HEAPU8.set(bytes, input);
      if (!M._IsKnownJpegImage(input, length)) {
        return { status: "not a variant", variant: null, kind: kindOf(bytes), check: null };
      }
      const variant = M._IsVOKImage(input, length) ? "marker-shifted" : "bitmap-wrapped";
      const status = checkAt(M, input, length, false);
      const first = status === null || status >= 0 ? convertAt(M, input, length, outs, false) : null;
      convertMs += lap();
      if (first === null) {
        return { status: "failed", variant, check: status };
      }
      const result = { status: "converted", variant, first: picture(first, status), second: null };
      if (variant === "marker-shifted") {
        // A file with one picture gives it again for the second.
        lap();
        const status2 = checkAt(M, input, length, true);
        const second = status2 === null || status2 >= 0 ? convertAt(M, input, length, outs, true) : null;
        convertMs += lap();
        if (second !== null && !sameBytes(second.jpeg, first.jpeg)) result.second = picture(second, status2);
      }
      result.ms = performance.now() - started;
      result.convertMs = convertMs;
      return result;
    } finally {
      M._free(input);
    }
  }

  function sameBytes(a, b) {
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
  }

  // What the page shows for a file, whatever went wrong: a module that
  // stopped (it ran out of memory, or could not be loaded) is made anew for
  // the next file.
  async function convert(file) {
    try {
      return await convertFile(file);
    } catch (error) {
      modulePromise = null;
      return { status: "failed", variant: null, check: null,
               reason: "the converter stopped: " + (error && error.message ? error.message : String(error)) };
    }
  }

  self.VeskaConverter = { convert };
})();
