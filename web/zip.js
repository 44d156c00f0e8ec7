// CRC-32 and a store-only zip writer: the workers give each converted picture
// its CRC as they make it, and "download all" lays the local headers, the
// pictures as they are (Blobs, not copied) and the central directory into
// one Blob.
"use strict";

(function () {
  // The CRC-32 of zip (and gzip, PNG): reflected polynomial 0xEDB88320.
  // Eight tables: the loop takes eight bytes a step ("slicing by 8").
  const TABLES = (function () {
    const t = new Int32Array(8 * 256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
      t[n] = c;
    }
    for (let n = 0; n < 256; n++) {
      for (let s = 1; s < 8; s++) t[s * 256 + n] = t[(s - 1) * 256 + n] >>> 8 ^ t[t[(s - 1) * 256 + n] & 0xFF];
    }
    return t;
  })();

  function crc32(bytes) {
    const t = TABLES;
    let c = -1;
    let i = 0;
    const n = bytes.length;
    for (; i + 8 <= n; i += 8) {
      c ^= bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | bytes[i + 3] << 24;
      c = t[1792 + (c & 0xFF)] ^ t[1536 + (c >>> 8 & 0xFF)] ^ t[1280 + (c >>> 16 & 0xFF)] ^
          t[1024 + (c >>> 24)] ^ t[768 + bytes[i + 4]] ^ t[512 + bytes[i + 5]] ^
          t[256 + bytes[i + 6]] ^ t[bytes[i + 7]];
    }
    for (; i < n; i++) c = t[(c ^ bytes[i]) & 0xFF] ^ c >>> 8;
    return (c ^ -1) >>> 0;
  }

  // The plain bit-at-a-time form, the reference the tests hold crc32 to.
  function crc32Reference(bytes) {
    let c = 0xFFFFFFFF;
    for (let i = 0; i < bytes.length; i++) {
      c ^= bytes[i];
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
    }
    return (c ^ 0xFFFFFFFF) >>> 0;
  }

  // A name as zip keeps it: "/" between folders, no empty, "." or ".."
  // part, so that no unpacker puts a file outside its target folder.
  function safeName(name) {
    const parts = String(name).split(/[\\/]+/).filter((p) => p !== "" && p !== "." && p !== "..");
    return parts.length ? parts.join("/") : "picture.jpg";
  }

  // The names of several files, none twice: the second "a.jpg" becomes
  // "a (2).jpg" (zip tools differ on what two equal names mean).
  function uniqueNames(names) {
    const taken = new Set();
    return names.map((name) => {
      let candidate = safeName(name);
      if (taken.has(candidate.toLowerCase())) {
        const dot = candidate.lastIndexOf(".");
        const slash = candidate.lastIndexOf("/");
        const stem = dot > slash + 1 ? candidate.slice(0, dot) : candidate;
        const ext = dot > slash + 1 ? candidate.slice(dot) : "";
        let k = 2;
        while (taken.has((stem + " (" + k + ")" + ext).toLowerCase())) k++;
        candidate = stem + " (" + k + ")" + ext;
      }
      taken.add(candidate.toLowerCase());
      return candidate;
    });
  }

  function dosDateTime(date) {
    const year = Math.min(Math.max(date.getFullYear(), 1980), 2107);
    return {
      time: date.getHours() << 11 | date.getMinutes() << 5 | date.getSeconds() >> 1,
      date: (year - 1980) << 9 | (date.getMonth() + 1) << 5 | date.getDate(),
    };
  }

  const MAX_ENTRIES = 0xFFFF;
  const MAX_OFFSET = 0xFFFFFFFF;

  // entries: [{name, data (Blob or Uint8Array), size, crc}]; a Blob of the
  // zip file, or an Error when it would need the zip64 extension (more than
  // 65535 files or more than 4 GiB).
  function makeZip(entries, date) {
    if (entries.length > MAX_ENTRIES) {
      return new Error("more than " + MAX_ENTRIES + " pictures do not fit one zip file");
    }
    const when = dosDateTime(date || new Date());
    const names = uniqueNames(entries.map((e) => e.name));
    const encoder = new TextEncoder();
    const parts = [];
    const central = [];
    let offset = 0;
    let centralSize = 0;
    for (let i = 0; i < entries.length; i++) {
      const e = entries[i];
      const name = encoder.encode(names[i]);
      const local = new DataView(new ArrayBuffer(30));
      local.setUint32(0, 0x04034B50, true);
      local.setUint16(4, 10, true);         // version needed: 1.0, stored
      local.setUint16(6, 0x0800, true);     // the name is UTF-8
      local.setUint16(8, 0, true);          // stored
      local.setUint16(10, when.time, true);
      local.setUint16(12, when.date, true);
      local.setUint32(14, e.crc, true);
      local.setUint32(18, e.size, true);
      local.setUint32(22, e.size, true);
      local.setUint16(26, name.length, true);
      local.setUint16(28, 0, true);
      const entryOffset = offset;
      offset += 30 + name.length + e.size;
      if (offset > MAX_OFFSET) return new Error("the pictures together are too large for one zip file (4 GiB)");
      parts.push(local, name, e.data);

      const c = new DataView(new ArrayBuffer(46));
      c.setUint32(0, 0x02014B50, true);
      c.setUint16(4, 20, true);             // made by: 2.0, MS-DOS attributes
      c.setUint16(6, 10, true);
      c.setUint16(8, 0x0800, true);
      c.setUint16(10, 0, true);
      c.setUint16(12, when.time, true);
      c.setUint16(14, when.date, true);
      c.setUint32(16, e.crc, true);
      c.setUint32(20, e.size, true);
      c.setUint32(24, e.size, true);
      c.setUint16(28, name.length, true);
      // extra, comment, disk, internal and external attributes: 0
      c.setUint32(42, entryOffset, true);
      central.push(c, name);
      centralSize += 46 + name.length;
    }
    if (offset + centralSize > MAX_OFFSET) {
      return new Error("the pictures together are too large for one zip file (4 GiB)");
    }
    const end = new DataView(new ArrayBuffer(22));
    end.setUint32(0, 0x06054B50, true);
    end.setUint16(8, entries.length, true);
    end.setUint16(10, entries.length, true);
    end.setUint32(12, centralSize, true);
    end.setUint32(16, offset, true);
    return new Blob(parts.concat(central, [end]), { type: "application/zip" });
  }

  self.VeskaZip = { crc32, crc32Reference, makeZip, safeName, uniqueNames };
})();
