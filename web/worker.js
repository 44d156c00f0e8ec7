// The page's worker: converts one file after another off the page's thread.
// The page starts it from a blob: address that holds this file after the
// ones it needs (library.js, zip.js, veska32.js, converter.js), so that it
// fetches nothing and is held to the page's content policy; it is then sent
// the library's compiled module, {module}, and after it {id, file} (a File,
// read here), and answers {id, result}: the converted pictures as Blobs
// made here, and how much memory its module holds now; or {id, picture}
// (a picture it gave), and answers {id, result: {preview}}.
"use strict";

self.onmessage = async (event) => {
  const message = event.data;
  if (message.module) {
    VeskaConverter.setModule(message.module);
    return;
  }
  const { id, file, picture } = message;
  if (picture) {
    self.postMessage({ id, result: { preview: await VeskaConverter.makePreview(picture), heap: 0 } });
    return;
  }
  const result = await VeskaConverter.convert(file);
  result.heap = await VeskaConverter.heapBytes();
  self.postMessage({ id, result });
};
