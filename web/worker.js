// The page's worker: converts one file after another off the page's thread.
// It is sent {id, file} (a File, read here) and answers {id, result}, the
// converted pictures' bytes transferred, not copied.
"use strict";

// Started from a blob: address (app.js), it is told the site's folder; the
// files beside it are loaded from there.
importScripts(...["library.js", "zip.js", "veska32.js", "converter.js"].map((name) => (self.VESKA32_FOLDER || "") + name));

self.onmessage = async (event) => {
  const { id, file } = event.data;
  const result = await VeskaConverter.convert(file);
  const transfer = [];
  for (const p of [result.first, result.second]) if (p) transfer.push(p.jpeg.buffer);
  self.postMessage({ id, result }, transfer);
};
