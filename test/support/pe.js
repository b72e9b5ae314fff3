'use strict';
// Reads the tables of a PE32 image from its file: the headers, the sections,
// the exports with their RVAs, the DLLs of the import directory, and the
// delay-load descriptors. binutils leaves
// the delay-import directory entry empty, so the descriptors are found by
// their shape: attributes 1 (RVAs), and name, module handle, address table
// and name table that all lie in the image, the name being a DLL's name.
const fs = require('node:fs');

function readPe(file) {
  const buf = fs.readFileSync(file);
  if (buf.toString('latin1', 0, 2) !== 'MZ') throw new Error(`${file}: no DOS header`);
  const pe = buf.readUInt32LE(0x3c); // e_lfanew
  if (buf.toString('latin1', pe, pe + 4) !== 'PE\0\0') throw new Error(`${file}: no PE signature`);
  const coff = pe + 4;
  const optional = coff + 20;
  const magic = buf.readUInt16LE(optional);
  if (magic !== 0x10b) throw new Error(`${file}: not PE32`);

  const sections = [];
  const first = optional + buf.readUInt16LE(coff + 16);
  for (let i = 0; i < buf.readUInt16LE(coff + 2); ++i) {
    const s = first + 40 * i;
    sections.push({
      name: buf.toString('latin1', s, s + 8).replace(/\0+$/, ''),
      rva: buf.readUInt32LE(s + 12),
      virtualSize: buf.readUInt32LE(s + 8),
      rawSize: buf.readUInt32LE(s + 16),
      raw: buf.readUInt32LE(s + 20),
      flags: buf.readUInt32LE(s + 36),
    });
  }
  // The section an RVA lies in when the image is mapped, or undefined.
  const sectionOf = (rva) =>
    sections.find((x) => rva >= x.rva && rva < x.rva + Math.max(x.virtualSize, x.rawSize));
  // File offset of an RVA that has bytes in the file, else -1.
  const offset = (rva) => {
    const s = sections.find((x) => rva >= x.rva && rva < x.rva + x.rawSize);
    return s ? rva - s.rva + s.raw : -1;
  };
  const at = (rva) => {
    const o = offset(rva);
    if (o < 0) throw new Error(`${file}: RVA 0x${rva.toString(16)} outside the image`);
    return o;
  };
  const cstring = (rva) => {
    const start = at(rva);
    return buf.toString('latin1', start, buf.indexOf(0, start));
  };
  const directory = (index) => ({
    rva: buf.readUInt32LE(optional + 96 + 8 * index),
    size: buf.readUInt32LE(optional + 100 + 8 * index),
  });
  // Names of a thunk table: hint/name entries; ordinals show as '#n'.
  const thunkNames = (rva) => {
    const names = [];
    for (let t = at(rva); buf.readUInt32LE(t) !== 0; t += 4) {
      const thunk = buf.readUInt32LE(t);
      names.push(thunk & 0x80000000 ? `#${thunk & 0xffff}` : cstring(thunk + 2));
    }
    return names;
  };

  // entries: [{ name, rva }], rva being what the address table holds for it.
  const exports = { names: [], entries: [], functionCount: 0 };
  const exp = directory(0);
  if (exp.rva) {
    const e = at(exp.rva);
    exports.functionCount = buf.readUInt32LE(e + 20);
    const functionTable = buf.readUInt32LE(e + 28);
    const nameTable = buf.readUInt32LE(e + 32);
    const ordinalTable = buf.readUInt32LE(e + 36);
    for (let i = 0; i < buf.readUInt32LE(e + 24); ++i) {
      const name = cstring(buf.readUInt32LE(at(nameTable) + 4 * i));
      const ordinal = buf.readUInt16LE(at(ordinalTable) + 2 * i);
      exports.names.push(name);
      exports.entries.push({ name, rva: buf.readUInt32LE(at(functionTable) + 4 * ordinal) });
    }
  }

  const imports = [];
  const imp = directory(1);
  for (let d = imp.rva ? at(imp.rva) : 0; d && buf.readUInt32LE(d + 12); d += 20) {
    const lookup = buf.readUInt32LE(d) || buf.readUInt32LE(d + 16);
    imports.push({ dll: cstring(buf.readUInt32LE(d + 12)), names: thunkNames(lookup) });
  }

  const delayImports = [];
  for (const s of sections) {
    for (let o = s.raw; o + 32 <= s.raw + s.rawSize; o += 4) {
      if (buf.readUInt32LE(o) !== 1) continue;
      const [name, hmod, iat, int] = [4, 8, 12, 16].map((k) => buf.readUInt32LE(o + k));
      if (![name, hmod, iat, int].every((rva) => rva && sectionOf(rva))) continue;
      if (offset(name) < 0 || offset(int) < 0) continue;
      const dll = cstring(name);
      if (!/^[\w.-]+\.(dll|exe)$/i.test(dll)) continue;
      delayImports.push({ dll, names: thunkNames(int) });
    }
  }

  return {
    machine: buf.readUInt16LE(coff),
    characteristics: buf.readUInt16LE(coff + 18),
    magic,
    imageBase: buf.readUInt32LE(optional + 28),
    sizeOfImage: buf.readUInt32LE(optional + 56),
    sections,
    sectionOf,
    exports,
    imports,
    delayImports,
    u32: (rva) => buf.readUInt32LE(at(rva)),
  };
}

module.exports = { readPe };
