// The inspector page: a live table of the server's requests (from
// _/requests and the event stream _/events), a request's details with its
// inputs and outputs laid out as arrays, a try-it panel that sends JSON or
// protobuf, replay, the log and the counters of _/status. Plain script, no
// framework; it reads only from this server, through URLs relative to the
// page, so that it works as well at / as behind a proxy under /alice/.
"use strict";

const MAX_ROWS = 1000;            // rows kept in the table
const MAX_LOG_LINES = 500;        // lines kept in the log pane
const MAX_SHOWN_TEXT = 100000;    // characters of a body shown as text
const MAX_COMMAND_BODY = 2000;    // characters of a body written into the curl command
const LIMITS = { rows: 20, cols: 12, pages: 4, cellRows: 8, cellCols: 6, elements: 10, depth: 8, nonzeros: 20 };
const JSON_TYPE = "application/json";
const PROTOBUF_TYPE = "application/x-google-protobuf";

const state = {
  records: new Map(),   // number -> summary, as the server last sent it
  rows: new Map(),      // number -> its row in the table
  components: [],
  selected: null,       // the number shown in the details
  missed: false,        // the event stream broke since the requests were last read
  lastEventId: null,    // the id of the last event, when the server numbers them
  prefillTurn: 0,       // counts try-it's prefills and edits: the newest wins
};

const $ = (id) => document.getElementById(id);

// A URL of this server, relative to the page: "_/requests" is /_/requests
// for a page at /, and /alice/_/requests behind a proxy that serves it at
// /alice/.
const url = (path) => new URL(path, document.baseURI).href;
const baseAddress = () => url("./");

function element(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === undefined || value === null || value === false) continue;
    if (name === "class") node.className = value;
    else if (name === "text") node.textContent = value;
    else if (name.startsWith("on")) node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value === true ? "" : value);
  }
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function clip(text, most = MAX_SHOWN_TEXT) {
  return text.length <= most ? text : text.slice(0, most) + "\n… " + (text.length - most) + " more characters";
}

// ------------------------------------------------------------ JSON text

// JSON text read with its integers exact: an integer beyond 2^53 (an int64
// or uint64 element) becomes a BigInt of the digits written, not the
// nearest double. Texts without a long run of digits take the plain path.
const LONG_DIGITS = /\d{16}/;
const INTEGER_TEXT = /^-?\d+$/;
const BIG_MARK = "\u0000kyzor-integer:";
const READS_SOURCE = (() => {
  let seen = false;
  try {
    JSON.parse("1", (key, value, context) => {
      seen = !!context && typeof context.source === "string";
      return value;
    });
  } catch (e) {
    // No reviver context: the token path below.
  }
  return seen;
})();

function parseJson(text) {
  if (!LONG_DIGITS.test(text)) return JSON.parse(text);
  if (READS_SOURCE) {
    return JSON.parse(text, (key, value, context) =>
      typeof value === "number" && !Number.isSafeInteger(value) && context && INTEGER_TEXT.test(context.source)
        ? BigInt(context.source) : value);
  }
  return parseJsonByTokens(text);
}

// For browsers whose reviver does not see the source text: long integers
// are first quoted with a mark, then turned into BigInts.
function parseJsonByTokens(text) {
  const marked = text.replace(/"(?:[^"\\]|\\.)*"|-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?/g, (token) =>
    token[0] !== '"' && INTEGER_TEXT.test(token) && !Number.isSafeInteger(Number(token))
      ? '"\\u0000kyzor-integer:' + token + '"' : token);
  return JSON.parse(marked, (key, value) =>
    typeof value === "string" && value.startsWith(BIG_MARK) ? BigInt(value.slice(BIG_MARK.length)) : value);
}

// JSON text of a value that may hold BigInts, written as their digits.
function toJson(value, indent) {
  if (typeof JSON.rawJSON === "function") {
    return JSON.stringify(value, (key, v) => (typeof v === "bigint" ? JSON.rawJSON(v.toString()) : v), indent);
  }
  const text = JSON.stringify(value, (key, v) => (typeof v === "bigint" ? BIG_MARK + v : v), indent);
  return text.replace(/"\\u0000kyzor-integer:(-?\d+)"/g, "$1");
}

function parseBody(text) {
  try {
    return { value: parseJson(text) };
  } catch (e) {
    return { error: e.message };
  }
}

// ------------------------------------------------------------ arrays

// A host array read from one of its JSON forms: class, dimensions,
// column-major elements (and imaginary parts), nested values for cells, a
// field accessor for structs, compressed columns for sparse arrays. Nothing
// here walks an array by its size: only by the data the value holds, so
// that a huge size with no data (a struct of 100000x100000 without fields)
// costs nothing.
function readArray(value) {
  if (typeof value === "number" || typeof value === "bigint") return { cls: "double", dims: [1, 1], data: [value] };
  if (typeof value === "boolean") return { cls: "logical", dims: [1, 1], data: [value] };
  if (typeof value === "string") return { cls: "char", dims: [1, value.length], text: value };
  if (value === null) return { note: "null" };
  if (Array.isArray(value)) return readNested(value);
  if (typeof value === "object") {
    if ("unshown" in value) return { note: String(value.unshown) };
    if ("kytype" in value) return readLarge(value);
    if ("kydata" in value) return { cls: "double", dims: [1, 1], data: [value.kydata] };
    const fields = Object.keys(value);
    return { cls: "struct", dims: [1, 1], fields, field: (i, k) => (i === 0 ? value[fields[k]] : undefined) };
  }
  return { note: "unknown value" };
}

function elementOf(x) {
  return x !== null && typeof x === "object" && "kydata" in x ? x.kydata : x;
}

// Nested arrays: dimensions from the first elements, outermost first; the
// elements placed column-major as the walk meets them.
function readNested(value) {
  const dims = [];
  for (let probe = value; Array.isArray(probe); probe = probe[0]) {
    dims.push(probe.length);
    if (probe.length === 0) break;
  }
  if (dims.includes(0)) return { cls: "double", dims: [0, 0], data: [] };
  if (dims.length === 1) dims.push(1);
  const strides = [1];
  for (let d = 1; d < dims.length; ++d) strides.push(strides[d - 1] * dims[d - 1]);
  const data = [];
  let first;
  const walk = (node, depth, offset) => {
    if (!Array.isArray(node)) {
      if (first === undefined) first = node;
      data[offset] = elementOf(node);
      return;
    }
    const most = Math.min(node.length, depth < dims.length ? dims[depth] : 0);
    for (let i = 0; i < most; ++i) walk(node[i], depth + 1, offset + i * strides[depth]);
  };
  walk(value, 0, 0);
  return { cls: typeof first === "boolean" ? "logical" : "double", dims, data };
}

function readLarge(value) {
  const cls = String(value.kytype);
  const dims = Array.isArray(value.kysize) ? value.kysize.map(Number) : [0, 0];
  if (dims.length === 1) dims.push(1);
  const raw = value.kydata;
  if (value.kysparse === true) return readSparse(value, cls, dims);
  if (cls === "char") return { cls, dims, text: Array.isArray(raw) && typeof raw[0] === "string" ? raw[0] : "" };
  if (cls === "cell") return { cls, dims, elements: Array.isArray(raw) ? raw : [] };
  if (cls === "struct") {
    const members = raw !== null && typeof raw === "object" && !Array.isArray(raw) ? raw : {};
    const fields = Object.keys(members);
    const field = (i, k) => {
      const values = members[fields[k]];
      return Array.isArray(values) ? values[i] : undefined;
    };
    return { cls, dims, fields, field };
  }
  const data = Array.isArray(raw) ? raw.map(elementOf) : [];
  if (value.kycomplex === true) return { cls, dims, ...splitComplex(data) };
  return { cls, dims, data };
}

function splitComplex(data) {
  const re = [];
  const im = [];
  for (let i = 0; i + 1 < data.length; i += 2) {
    re.push(data[i]);
    im.push(data[i + 1]);
  }
  return { data: re, imag: im };
}

// A sparse array in compressed columns, as protobuf carries it: the row of
// each stored value (ir, 0-based) and the n + 1 column starts (jc).
function readSparse(value, cls, dims) {
  const data = Array.isArray(value.kydata) ? value.kydata.map(elementOf) : [];
  const values = value.kycomplex === true ? splitComplex(data) : { data };
  const numbers = (list) => (Array.isArray(list) ? list.map(Number) : []);
  return { cls, dims, sparse: true, ir: numbers(value.ir), jc: numbers(value.jc), ...values };
}

function formatNumber(x) {
  if (typeof x === "string") return x;  // NaN, Inf, -Inf
  if (typeof x === "boolean") return x ? "true" : "false";
  if (typeof x === "bigint") return x.toString();
  if (typeof x !== "number") return "?";
  if (Number.isInteger(x)) return Object.is(x, -0) ? "-0" : String(x);
  const text = x.toPrecision(6);
  return text.includes("e") ? text : text.replace(/\.?0+$/, "");
}

function formatElement(array, i) {
  if (i >= array.data.length) return "";  // not in the view the server gave
  const re = formatNumber(array.data[i]);
  if (!array.imag) return re;
  const im = array.imag[i];
  const negative = (typeof im === "number" || typeof im === "bigint") && im < 0;
  const imText = formatNumber(negative ? -im : im);
  return re + " " + (negative ? "-" : "+") + " " + imText + "i";
}

function describeArray(array) {
  return (array.sparse ? "sparse " : "") + (array.imag ? "complex " : "") + array.cls + " " + array.dims.join("x");
}

function elementCount(dims) {
  return dims.reduce((a, b) => a * b, 1);
}

// The DOM of one value in any JSON form. Never throws: a value it cannot
// lay out is named with the reason.
function renderValue(value, depth = 0) {
  try {
    return renderArray(readArray(value), depth);
  } catch (e) {
    return element("div", { class: "value" }, element("p", { class: "more", text: "not shown: " + e.message }));
  }
}

function renderArray(array, depth) {
  const box = element("div", { class: "value" });
  if (array.note) {
    box.append(element("p", { class: "more", text: "not shown: " + array.note }));
    return box;
  }
  if (depth > LIMITS.depth) {
    box.append(element("p", { class: "more", text: describeArray(array) + " (nested too deeply to show)" }));
    return box;
  }
  if (array.sparse) {
    box.append(renderSparse(array));
    return box;
  }
  if (array.cls === "char" && array.dims.length === 2 && array.dims[0] === 1) {
    box.append(element("span", { class: "string", title: describeArray(array), text: JSON.stringify(clip(array.text)) }));
    box.append(" ", element("span", { class: "muted", text: "(" + describeArray(array) + ")" }));
    return box;
  }
  if (array.data && array.dims.length === 2 && array.dims[0] === 1 && array.dims[1] === 1) {
    box.append(element("span", { class: "scalar", text: formatElement(array, 0) }));
    box.append(" ", element("span", { class: "muted", text: "(" + describeArray(array) + ")" }));
    return box;
  }
  if (array.cls === "struct" && array.fields.length === 0) {
    box.append(element("p", { class: "more", text: describeArray(array) + " with no fields" }));
    return box;
  }
  if (array.cls === "struct" && array.dims.every((d) => d === 1)) {
    box.append(renderStructScalar(array, depth));
    return box;
  }
  forEachPage(array, box, (page, label) => box.append(renderPage(array, page, label, depth)));
  if (array.data) {
    const count = elementCount(array.dims);
    if (array.data.length < count) {
      box.append(element("p", { class: "more", text: "the view holds " + array.data.length + " of the " + count + " elements" }));
    }
  }
  return box;
}

function renderStructScalar(array, depth) {
  const list = element("dl", { class: "meta nested-value", "aria-label": "struct 1x1" });
  array.fields.forEach((field, k) => {
    list.append(element("dt", { text: field }));
    list.append(element("dd", {}, renderValue(array.field(0, k), depth + 1)));
  });
  return list;
}

// Calls `show` for each 2-D page (:,:,k...) of the first ones.
function forEachPage(array, box, show) {
  const dims = array.dims;
  const pages = elementCount(dims.slice(2));
  if (pages === 0 || dims[0] === 0 || dims[1] === 0) {
    box.append(element("p", { class: "more", text: describeArray(array) + " (empty)" }));
    return;
  }
  const shown = Math.min(pages, LIMITS.pages);
  for (let p = 0; p < shown; ++p) {
    let label = "";
    if (dims.length > 2) {
      const index = [];
      let rest = p;
      for (let d = 2; d < dims.length; ++d) {
        index.push((rest % dims[d]) + 1);
        rest = Math.floor(rest / dims[d]);
      }
      label = "(:,:," + index.join(",") + ")";
    }
    show(p, label);
  }
  if (pages > shown) box.append(element("p", { class: "more", text: "… " + (pages - shown) + " more pages" }));
}

// A table in a box that scrolls sideways inside its panel when it is wider.
function scrolling(table) {
  return element("div", { class: "table-scroll" }, table);
}

function renderPage(array, page, label, depth) {
  if (array.cls === "struct") return renderStructArray(array, page, label, depth);
  const [rows, cols] = array.dims;
  const nested = array.cls === "cell";
  const shownRows = Math.min(rows, nested ? LIMITS.cellRows : LIMITS.rows);
  const shownCols = Math.min(cols, nested ? LIMITS.cellCols : LIMITS.cols);
  const table = element("table", { class: "array" });
  table.append(element("caption", { text: describeArray(array) + (label ? " " + label : "") }));
  const head = element("tr", {}, element("td", {}));
  for (let c = 0; c < shownCols; ++c) head.append(element("th", { scope: "col", text: c + 1 }));
  table.append(element("thead", {}, head));
  const body = element("tbody");
  const base = page * rows * cols;
  for (let r = 0; r < shownRows; ++r) {
    const row = element("tr", {}, element("th", { scope: "row", text: r + 1 }));
    for (let c = 0; c < shownCols; ++c) {
      const i = base + r + c * rows;
      if (array.cls === "cell") {
        row.append(element("td", { class: "nested" }, i < array.elements.length ? renderValue(array.elements[i], depth + 1) : ""));
      } else if (array.cls === "char") {
        row.append(element("td", { text: array.text.charAt(i) }));
      } else {
        row.append(element("td", { text: formatElement(array, i) }));
      }
    }
    body.append(row);
  }
  table.append(body);
  const wrap = element("div", { class: "page" }, scrolling(table));
  const more = [];
  if (rows > shownRows) more.push((rows - shownRows) + " more rows");
  if (cols > shownCols) more.push((cols - shownCols) + " more columns");
  if (more.length) wrap.append(element("p", { class: "more", text: "… " + more.join(", ") }));
  return wrap;
}

function renderStructArray(array, page, label, depth) {
  const [rows, cols] = array.dims;
  const count = rows * cols;
  const shown = Math.min(count, LIMITS.elements);
  const table = element("table", { class: "array" });
  table.append(element("caption", { text: describeArray(array) + (label ? " " + label : "") }));
  const head = element("tr", {}, element("th", { scope: "col", text: "element" }));
  for (const field of array.fields) head.append(element("th", { scope: "col", text: field }));
  table.append(element("thead", {}, head));
  const body = element("tbody");
  for (let e = 0; e < shown; ++e) {
    const i = page * count + e;
    const row = element("tr", {}, element("th", { scope: "row", text: "(" + ((e % rows) + 1) + "," + (Math.floor(e / rows) + 1) + ")" }));
    array.fields.forEach((_, k) => row.append(element("td", { class: "nested" }, renderValue(array.field(i, k), depth + 1))));
    body.append(row);
  }
  table.append(body);
  const wrap = element("div", { class: "page" }, scrolling(table));
  if (count > shown) wrap.append(element("p", { class: "more", text: "… " + (count - shown) + " more elements" }));
  return wrap;
}

// A sparse array as its first stored values: row, column, value. The
// count of stored values is the last column start (a view may hold only
// the first ones).
function renderSparse(array) {
  const held = Math.min(array.ir.length, array.data.length);
  const stored = array.jc.length > 0 ? array.jc[array.jc.length - 1] : held;
  const table = element("table", { class: "array sparse" });
  table.append(element("caption", { text: describeArray(array) + ", " + stored + " stored value" + (stored === 1 ? "" : "s") }));
  table.append(element("thead", {}, element("tr", {},
    element("th", { scope: "col", text: "row" }), element("th", { scope: "col", text: "column" }), element("th", { scope: "col", text: "value" }))));
  const body = element("tbody");
  const columns = Math.max(0, array.jc.length - 1);
  for (let j = 0; j < columns && body.rows.length < LIMITS.nonzeros; ++j) {
    for (let p = array.jc[j]; p < array.jc[j + 1] && p < held && body.rows.length < LIMITS.nonzeros; ++p) {
      body.append(element("tr", {},
        element("td", { text: array.ir[p] + 1 }), element("td", { text: j + 1 }), element("td", { text: formatElement(array, p) })));
    }
  }
  table.append(body);
  const wrap = element("div", { class: "page" }, scrolling(table));
  if (stored > body.rows.length) wrap.append(element("p", { class: "more", text: "… " + (stored - body.rows.length) + " more stored values" }));
  return wrap;
}

// ------------------------------------------------------------ protobuf

// The wire messages of in_veltra/proto/, written and read by hand: a
// request body made from the JSON forms above, and an answer turned back
// into them (64-bit integers exact, as BigInts beyond 2^53).
const WIRE_CLASSES = {
  uint8: { type: 0, field: 16 }, int8: { type: 1, field: 17 }, uint16: { type: 2, field: 18 },
  int16: { type: 3, field: 19 }, uint32: { type: 4, field: 20 }, int32: { type: 5, field: 21 },
  uint64: { type: 6, field: 22 }, int64: { type: 7, field: 23 }, single: { type: 8, field: 24 },
  double: { type: 9, field: 25 }, logical: { type: 10, field: 26 }, char: { type: 11, field: 27 },
  struct: { type: 12, field: 29 }, cell: { type: 13, field: 28 },
};
const SPARSE_WIRE = { type: 14, field: 30 };
const CLASS_OF_TYPE = Object.fromEntries(Object.entries(WIRE_CLASSES).map(([cls, w]) => [w.type, cls]));
const INTEGER_RANGES = {
  uint8: [0n, 255n], int8: [-128n, 127n], uint16: [0n, 65535n], int16: [-32768n, 32767n],
  uint32: [0n, 4294967295n], int32: [-2147483648n, 2147483647n],
  uint64: [0n, 18446744073709551615n], int64: [-9223372036854775808n, 9223372036854775807n],
};
const MAX_NESTING = 64;

class ProtoWriter {
  constructor() {
    this.bytes = new Uint8Array(256);
    this.view = new DataView(this.bytes.buffer);
    this.length = 0;
  }

  reserve(n) {
    if (this.length + n <= this.bytes.length) return;
    let size = this.bytes.length * 2;
    while (size < this.length + n) size *= 2;
    const bigger = new Uint8Array(size);
    bigger.set(this.bytes.subarray(0, this.length));
    this.bytes = bigger;
    this.view = new DataView(bigger.buffer);
  }

  byte(b) {
    this.reserve(1);
    this.bytes[this.length++] = b;
  }

  // An unsigned varint of a Number up to 2^53, or of a BigInt taken as 64
  // bits (so that a negative one is its two's complement, 10 bytes).
  varint(v) {
    if (typeof v === "bigint") {
      let u = BigInt.asUintN(64, v);
      while (u >= 0x80n) {
        this.byte(Number(u & 0x7fn) | 0x80);
        u >>= 7n;
      }
      this.byte(Number(u));
      return;
    }
    while (v >= 0x80) {
      this.byte((v % 0x80) | 0x80);
      v = Math.floor(v / 0x80);
    }
    this.byte(v);
  }

  tag(field, wire) {
    this.varint(field * 8 + wire);
  }

  delimited(field, bytes) {
    this.tag(field, 2);
    this.varint(bytes.length);
    this.reserve(bytes.length);
    this.bytes.set(bytes, this.length);
    this.length += bytes.length;
  }

  fixed(kind, size, value) {
    this.reserve(size);
    this.view[kind](this.length, value, true);
    this.length += size;
  }

  done() {
    return this.bytes.subarray(0, this.length);
  }
}

function integerOf(x, cls, where) {
  let v;
  if (typeof x === "bigint") v = x;
  else if (typeof x === "number" && Number.isInteger(x)) v = BigInt(x);
  else throw new Error(where + ": " + cls + " elements are whole numbers, not " + toJson(x));
  const [low, high] = INTEGER_RANGES[cls];
  if (v < low || v > high) throw new Error(where + ": " + v + " is outside the range of " + cls);
  return v;
}

function floatOf(x, where) {
  if (x === "NaN") return NaN;
  if (x === "Inf") return Infinity;
  if (x === "-Inf") return -Infinity;
  if (typeof x === "number") return x;
  if (typeof x === "bigint") return Number(x);
  throw new Error(where + ": not a number: " + toJson(x));
}

// The packed elements of class `cls`: field 1 of the class's message (and
// field 2 for imaginary parts).
function writeElements(w, field, cls, values, where) {
  const packed = new ProtoWriter();
  if (cls === "uint8" || cls === "int8") {
    w.delimited(field, Uint8Array.from(values, (x) => Number(BigInt.asUintN(8, integerOf(x, cls, where)))));
    return;
  }
  for (const x of values) {
    if (cls === "double") packed.fixed("setFloat64", 8, floatOf(x, where));
    else if (cls === "single") packed.fixed("setFloat32", 4, floatOf(x, where));
    else if (cls === "logical") packed.varint(x === true || (typeof x === "number" && x !== 0) ? 1 : 0);
    else if (cls === "uint32") packed.fixed("setUint32", 4, Number(integerOf(x, cls, where)));
    else if (cls === "int32") packed.fixed("setInt32", 4, Number(integerOf(x, cls, where)));
    else packed.varint(integerOf(x, cls, where));  // uint16, int16 (as int32), uint64, int64
  }
  if (packed.length > 0) w.delimited(field, packed.done());
}

function packedVarints(w, field, values) {
  const packed = new ProtoWriter();
  for (const v of values) packed.varint(v);
  if (packed.length > 0) w.delimited(field, packed.done());
}

// One VELTRA_Array from any JSON form.
function encodeArray(value, where, depth = 0) {
  if (depth > MAX_NESTING) throw new Error(where + ": nested too deeply");
  const array = readArray(value);
  if (array.note) throw new Error(where + ": " + array.note + " has no array form");
  const w = new ProtoWriter();
  const wire = array.sparse ? SPARSE_WIRE : WIRE_CLASSES[array.cls];
  if (!wire) throw new Error(where + ": no protobuf form for class " + array.cls);
  w.tag(1, 0);
  w.varint(wire.type);
  packedVarints(w, 2, array.dims);
  const ext = new ProtoWriter();
  if (array.sparse) {
    const valueClass = array.cls === "logical" ? "logical" : "double";
    ext.tag(1, 0);
    ext.varint(valueClass === "logical" ? 1 : 0);
    packedVarints(ext, 2, array.ir);
    packedVarints(ext, 3, array.jc);
    const values = new ProtoWriter();
    writeElements(values, 1, valueClass, array.data, where);
    if (array.imag) writeElements(values, 2, valueClass, array.imag, where);
    ext.delimited(valueClass === "logical" ? 17 : 16, values.done());
  } else if (array.cls === "char") {
    const units = [];
    for (let i = 0; i < array.text.length; ++i) units.push(array.text.charCodeAt(i));
    packedVarints(ext, 1, units);
  } else if (array.cls === "cell") {
    array.elements.forEach((e, i) => ext.delimited(1, encodeArray(e, where + " element " + (i + 1), depth + 1)));
  } else if (array.cls === "struct") {
    const encoder = new TextEncoder();
    for (const name of array.fields) ext.delimited(1, encoder.encode(name));
    if (array.fields.length > 0) {
      const count = elementCount(array.dims);
      for (let i = 0; i < count; ++i) {
        array.fields.forEach((name, k) => {
          const v = array.field(i, k);
          if (v === undefined) throw new Error(where + ": field " + name + " has no value for element " + (i + 1));
          ext.delimited(2, encodeArray(v, where + " field " + name, depth + 1));
        });
      }
    }
  } else {
    writeElements(ext, 1, array.cls, array.data, where);
    if (array.imag) writeElements(ext, 2, array.cls, array.imag, where);
  }
  w.delimited(wire.field, ext.done());
  return w.done();
}

// A VELTRA_Params body from a JSON request ({"nargout", "rhs"}).
function encodeParams(message) {
  if (message === null || typeof message !== "object" || Array.isArray(message)) throw new Error("the body is not a JSON object");
  if (message.nargout === undefined) throw new Error("the body gives no nargout");
  const nargout = Math.trunc(Number(message.nargout));
  if (!Number.isFinite(nargout)) throw new Error("nargout is not a number");
  const w = new ProtoWriter();
  w.tag(1, 0);
  w.varint(nargout < 0 ? BigInt(nargout) : nargout);
  const rhs = message.rhs === undefined ? [] : message.rhs;
  if (!Array.isArray(rhs)) throw new Error("rhs is not a list");
  rhs.forEach((value, i) => w.delimited(2, encodeArray(value, "input " + (i + 1))));
  return w.done();
}

class ProtoReader {
  constructor(bytes) {
    this.bytes = bytes;
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.pos = 0;
  }

  // A varint as a Number below 2^49, else as a BigInt.
  varint() {
    let result = 0;
    let scale = 1;
    for (let i = 0; i < 7; ++i) {
      const b = this.next();
      result += (b & 0x7f) * scale;
      if (b < 0x80) return result;
      scale *= 0x80;
    }
    let big = BigInt(result);
    for (let shift = 49n; shift < 70n; shift += 7n) {
      const b = this.next();
      big |= BigInt(b & 0x7f) << shift;
      if (b < 0x80) return BigInt.asUintN(64, big);
    }
    throw new Error("a varint longer than 10 bytes");
  }

  next() {
    if (this.pos >= this.bytes.length) throw new Error("the message ends early");
    return this.bytes[this.pos++];
  }

  take(n) {
    if (n > this.bytes.length - this.pos) throw new Error("the message ends early");
    const part = this.bytes.subarray(this.pos, this.pos + n);
    this.pos += n;
    return part;
  }

  // The fields of the message, in order: {field, wire, value}, the value a
  // varint, or the bytes of the rest.
  fields() {
    const out = [];
    while (this.pos < this.bytes.length) {
      const key = this.varint();
      const field = Math.floor(Number(key) / 8);
      const wire = Number(key) % 8;
      let value;
      if (wire === 0) value = this.varint();
      else if (wire === 1) value = this.take(8);
      else if (wire === 2) value = this.take(Number(this.varint()));
      else if (wire === 5) value = this.take(4);
      else throw new Error("wire type " + wire + " is not read here");
      out.push({ field, wire, value });
    }
    return out;
  }
}

function fieldsOf(bytes) {
  return new ProtoReader(bytes).fields();
}

const lastOf = (fields, number) => fields.filter((f) => f.field === number).pop();

// Repeated scalars, packed or not: `read` takes one element from a reader.
function repeated(fields, number, read, size) {
  const out = [];
  for (const f of fields) {
    if (f.field !== number) continue;
    if (f.wire === 2) {
      const r = new ProtoReader(f.value);
      if (size) {
        for (let at = 0; at + size <= f.value.length; at += size) out.push(read(r.view, at));
      } else {
        while (r.pos < f.value.length) out.push(r.varint());
      }
    } else if (size) {
      out.push(read(new DataView(f.value.buffer, f.value.byteOffset, f.value.byteLength), 0));
    } else {
      out.push(f.value);
    }
  }
  return out;
}

const unsigned64 = (v) => (typeof v === "bigint" ? (v <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(v) : v) : v);
const signed64 = (v) => {
  const s = BigInt.asIntN(64, BigInt(v));
  return s >= BigInt(Number.MIN_SAFE_INTEGER) && s <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(s) : s;
};
const signed32 = (v) => Number(BigInt.asIntN(32, BigInt(v)));
function special(x) {
  if (Number.isNaN(x)) return "NaN";
  if (x === Infinity) return "Inf";
  if (x === -Infinity) return "-Inf";
  return x;
}

function readElements(fields, number, cls) {
  if (cls === "uint8" || cls === "int8") {
    const f = lastOf(fields, number);
    if (!f) return [];
    return Array.from(f.value, (b) => (cls === "int8" && b > 127 ? b - 256 : b));
  }
  if (cls === "double") return repeated(fields, number, (v, at) => special(v.getFloat64(at, true)), 8);
  if (cls === "single") return repeated(fields, number, (v, at) => special(v.getFloat32(at, true)), 4);
  if (cls === "uint32") return repeated(fields, number, (v, at) => v.getUint32(at, true), 4);
  if (cls === "int32") return repeated(fields, number, (v, at) => v.getInt32(at, true), 4);
  const raw = repeated(fields, number);
  if (cls === "logical") return raw.map((v) => Number(v) !== 0);
  if (cls === "int16") return raw.map(signed32);
  if (cls === "int64") return raw.map(signed64);
  if (cls === "uint64") return raw.map(unsigned64);
  return raw.map(Number);  // uint16, char
}

function interleave(re, im) {
  const out = [];
  for (let i = 0; i < re.length; ++i) out.push(re[i], im[i] ?? 0);
  return out;
}

// One VELTRA_Array as its JSON large form (sparse arrays in the page's own
// compressed-column form: kysparse, ir, jc).
function decodeArray(bytes, depth = 0) {
  if (depth > MAX_NESTING) throw new Error("arrays nested too deeply");
  const fields = fieldsOf(bytes);
  const typeField = lastOf(fields, 1);
  const type = typeField ? Number(typeField.value) : WIRE_CLASSES.double.type;
  const dims = repeated(fields, 2).map(Number);
  if (dims.length === 0) dims.push(1, 1);
  if (dims.length === 1) dims.push(1);
  const extField = (number) => {
    const f = lastOf(fields, number);
    return f && f.wire === 2 ? fieldsOf(f.value) : [];
  };
  if (type === SPARSE_WIRE.type) {
    const ext = extField(SPARSE_WIRE.field);
    const valueType = lastOf(ext, 1);
    const logical = valueType && Number(valueType.value) === 1;
    const values = (() => {
      const f = lastOf(ext, logical ? 17 : 16);
      return f && f.wire === 2 ? fieldsOf(f.value) : [];
    })();
    const re = readElements(values, 1, logical ? "logical" : "double");
    const im = logical ? [] : readElements(values, 2, "double");
    const form = { kytype: logical ? "logical" : "double", kysparse: true, kysize: dims,
      ir: repeated(ext, 2).map(Number), jc: repeated(ext, 3).map(Number), kydata: im.length ? interleave(re, im) : re };
    if (im.length) form.kycomplex = true;
    return form;
  }
  const cls = CLASS_OF_TYPE[type];
  if (!cls) return { unshown: "an array of protobuf type " + type };
  const ext = extField(WIRE_CLASSES[cls].field);
  if (cls === "char") {
    const units = readElements(ext, 1, "char");
    let text = "";
    for (let i = 0; i < units.length; i += 8192) text += String.fromCharCode(...units.slice(i, i + 8192));
    return { kytype: cls, kysize: dims, kydata: [text] };
  }
  if (cls === "cell") {
    return { kytype: cls, kysize: dims, kydata: ext.filter((f) => f.field === 1).map((f) => decodeArray(f.value, depth + 1)) };
  }
  if (cls === "struct") {
    const decoder = new TextDecoder();
    const names = ext.filter((f) => f.field === 1).map((f) => decoder.decode(f.value));
    const members = Object.fromEntries(names.map((n) => [n, []]));
    ext.filter((f) => f.field === 2).forEach((f, i) => {
      if (names.length) members[names[i % names.length]].push(decodeArray(f.value, depth + 1));
    });
    return { kytype: cls, kysize: dims, kydata: members };
  }
  const re = readElements(ext, 1, cls);
  const im = readElements(ext, 2, cls);
  return im.length ? { kycomplex: true, kytype: cls, kysize: dims, kydata: interleave(re, im) } : { kytype: cls, kysize: dims, kydata: re };
}

// A VELTRA_Result as the JSON answer: {"lhs"} or {"error"}.
function decodeResult(bytes) {
  const fields = fieldsOf(bytes);
  const failure = lastOf(fields, 2);
  if (failure) {
    const decoder = new TextDecoder();
    const e = fieldsOf(failure.value);
    const text = (list, n) => {
      const f = lastOf(list, n);
      return f ? decoder.decode(f.value) : undefined;
    };
    const stack = e.filter((f) => f.field === 3).map((f) => {
      const frame = fieldsOf(f.value);
      const line = lastOf(frame, 3);
      return { file: text(frame, 1), name: text(frame, 2), line: line ? signed32(line.value) : 0 };
    });
    return { error: { message: text(e, 1), id: text(e, 2), stack } };
  }
  return { lhs: fields.filter((f) => f.field === 1).map((f) => decodeArray(f.value)) };
}

// ------------------------------------------------------------ table

function outcomeOf(record) {
  return record.outcome || "pending";
}

function describeSummaries(list, most = Infinity) {
  const all = (Array.isArray(list) ? list : []).map((a) => (a.complex ? "complex " : "") + (a.sparse ? "sparse " : "") + a.class + " " +
    (Array.isArray(a.size) ? a.size.join("x") : "?"));
  return all.length > most ? all.slice(0, most).join(", ") + ", … (" + all.length + " in all)" : all.join(", ");
}

function formatMs(ms) {
  if (ms === undefined || ms === null) return "";
  return ms < 10 ? ms.toFixed(2) + " ms" : ms.toFixed(0) + " ms";
}

// A new start of the server numbers requests from 0 again: a known number
// with another time belongs to an earlier start, whose rows go.
function forgetEarlierStart() {
  state.records.clear();
  state.rows.clear();
  $("request-rows").replaceChildren();
}

function ofEarlierStart(record) {
  const known = state.records.get(record.number);
  if (!known) return false;
  // The server's run tells a new start apart; the time, from servers that
  // do not send it.
  if (known.run !== undefined && record.run !== undefined) return known.run !== record.run;
  return !!known.time && !!record.time && known.time !== record.time;
}

function cell(text, attributes = {}) {
  return element("td", Object.assign({ text, title: text }, attributes));
}

function upsertRecord(record) {
  if (typeof record.number !== "number") {
    // Not numbered (refused before it had a request): told in the log.
    addLogLine("warning", "refused (" + record.component + "/" + record.function + "): " + record.code + ": " + String(record.reason).split("\n")[0]);
    return;
  }
  if (ofEarlierStart(record)) forgetEarlierStart();
  state.records.set(record.number, Object.assign(state.records.get(record.number) || {}, record));
  addFilterOption($("filter-component"), record.component);
  addFilterOption($("filter-function"), record.function);
  let row = state.rows.get(record.number);
  if (!row) {
    row = element("tr", { "data-number": record.number, onclick: () => openRequest(record.number) });
    insertRow(row, record.number);
  }
  const r = state.records.get(record.number);
  const outcome = outcomeOf(r);
  row.replaceChildren(
    element("td", {}, element("button", { class: "open", type: "button", "aria-label": "Open request " + r.number, text: r.number })),
    cell((r.time || "").slice(11, 23)),
    cell(r.component),
    cell(r.function),
    cell(describeSummaries(r.inputs, 2), { class: "inputs" }),
    cell(r.status ?? ""),
    cell(outcome === "pending" ? "in flight" : outcome, { class: "outcome-" + outcome }),
    cell(formatMs(r.durations && r.durations.total_ms)),
  );
  row.dataset.component = r.component;
  row.dataset.function = r.function;
  row.dataset.outcome = outcome;
  row.setAttribute("aria-selected", state.selected === r.number ? "true" : "false");
  applyFilter(row);
  $("requests-empty").hidden = state.rows.size > 0;
  if (state.selected === r.number && r.outcome && row.dataset.shownOutcome !== r.outcome) {
    row.dataset.shownOutcome = r.outcome;
    openRequest(r.number, false);
  }
}

// Rows stay newest first whatever order they arrive in (a listing read
// again after a reconnect brings older ones); the oldest go past MAX_ROWS.
function insertRow(row, number) {
  const rows = $("request-rows");
  let next = rows.firstElementChild;
  while (next && Number(next.dataset.number) > number) next = next.nextElementSibling;
  rows.insertBefore(row, next);
  state.rows.set(number, row);
  while (state.rows.size > MAX_ROWS) {
    const oldest = rows.lastElementChild;
    state.rows.delete(Number(oldest.dataset.number));
    state.records.delete(Number(oldest.dataset.number));
    oldest.remove();
  }
}

function addFilterOption(select, value) {
  if ([...select.options].some((o) => o.value === value)) return;
  select.append(element("option", { value, text: value }));
}

function applyFilter(row) {
  const component = $("filter-component").value;
  const fn = $("filter-function").value;
  const status = $("filter-status").value;
  row.hidden = (component && row.dataset.component !== component) || (fn && row.dataset.function !== fn) ||
    (status && row.dataset.outcome !== status);
}

function applyFilters() {
  for (const row of state.rows.values()) applyFilter(row);
}

function markSelected() {
  for (const [number, row] of state.rows) row.setAttribute("aria-selected", number === state.selected ? "true" : "false");
}

// "Go to #": opens the request of that number, from the table or else from
// the history, and brings its row into view.
async function goTo(event) {
  event.preventDefault();
  const text = $("goto-number").value.trim().replace(/^#/, "");
  const result = $("goto-result");
  if (!/^\d+$/.test(text)) {
    result.textContent = "Give a request number.";
    return;
  }
  const number = Number(text);
  result.textContent = "";
  const row = state.rows.get(number);
  if (row && !row.hidden) row.scrollIntoView({ block: "nearest" });
  const found = await openRequest(number);
  if (!found) result.textContent = "Request " + number + " is not in the history.";
  else if (row && row.hidden) result.textContent = "Request " + number + " is hidden by the filters.";
}

// ------------------------------------------------------------ details

async function fetchText(path) {
  const response = await fetch(url(path), { headers: { Accept: JSON_TYPE } });
  const text = await response.text();
  if (!response.ok) throw new Error(response.status + " " + text.split("\n")[0]);
  return text;
}

async function fetchJson(path) {
  return parseJson(await fetchText(path));
}

function bodyValue(record, name) {
  if (record[name + "_view"] !== undefined) return { value: record[name + "_view"] };
  if (record[name + "_text"] !== undefined) return parseBody(record[name + "_text"]);
  return { note: record[name + "_note"] || "not kept" };
}

// Shows request `number` in the details; false when neither the history
// nor the table has it.
async function openRequest(number, focus = true) {
  state.selected = number;
  markSelected();
  let record;
  try {
    record = await fetchJson("_/requests/" + number);
  } catch (e) {
    const summary = state.records.get(number);
    if (!summary) return false;
    record = Object.assign({ body_note: "no longer in the history (" + e.message + ")" }, summary);
  }
  if (state.selected !== number) return true;
  showDetails(record);
  if (focus) $("details-title").focus();
  return true;
}

function showDetails(record) {
  const body = $("details-body");
  $("details-empty").hidden = true;
  body.hidden = false;
  $("details-title").textContent = "Request " + record.number + ": " + record.component + "/" + record.function;
  const d = record.durations || {};
  const meta = element("dl", { class: "meta", id: "details-meta" });
  const add = (name, value) => {
    if (value === undefined || value === null || value === "") return;
    meta.append(element("dt", { text: name }), element("dd", { text: value }));
  };
  add("time", record.time);
  add("outcome", outcomeOf(record) === "pending" ? "in flight" : record.outcome);
  add("status", record.status);
  add("code", record.code);
  add("request", record.method ? record.method + " " + record.target : "");
  add("peer", record.peer);
  add("content type", record.content_type || "(none)");
  add("nargout", record.nargout);
  add("body", record.body_bytes + " bytes");
  add("answer", record.answer_bytes ? record.answer_bytes + " bytes" : "");
  add("replay of", record.replay_of === null ? "" : "request " + record.replay_of);
  const timings = element("table", { class: "array", id: "details-timings" },
    element("caption", { text: "Timings" }),
    element("tbody", {},
      ...[["receiving the body", d.receive_ms], ["waiting for the host", d.wait_ms], ["running", d.run_ms], ["answering", d.answer_ms], ["total", d.total_ms]]
        .filter(([, ms]) => ms !== undefined)
        .map(([name, ms]) => element("tr", {}, element("th", { scope: "row", text: name }), element("td", { text: formatMs(ms) })))));

  const replay = element("button", { type: "button", id: "replay", onclick: () => replayRequest(record.number) }, "Replay");
  const children = [meta, timings, element("p", {}, replay, " ", element("span", { id: "replay-result", role: "status" }))];

  const request = bodyValue(record, "body");
  children.push(element("h3", { text: "Inputs" }));
  children.push(renderList(request, (v) => v && v.rhs, "Input", record.inputs));

  if (record.reason) {
    children.push(element("h3", { text: "Refusal" }));
    children.push(element("pre", { class: "error", id: "details-reason", text: record.code + ": " + record.reason }));
  }
  const answer = bodyValue(record, "answer");
  const error = (answer.value && answer.value.error) || record.error;
  if (error) {
    children.push(element("h3", { text: "Error" }), renderError(error));
  } else if (!record.reason && record.outcome) {
    children.push(element("h3", { text: "Outputs" }));
    children.push(renderList(answer, (v) => v && v.lhs, "Output", record.outputs));
  }
  const raw = element("details", {}, element("summary", { text: "Bodies as received" }));
  const shown = (text) => element("pre", { text: clip(text) });
  if (record.body_text !== undefined) raw.append(element("h4", { text: "Request" }), shown(record.body_text));
  if (record.body_view !== undefined) raw.append(element("h4", { text: "Request (protobuf, decoded)" }), shown(toJson(record.body_view, 1)));
  if (record.answer_text !== undefined) raw.append(element("h4", { text: "Answer" }), shown(record.answer_text));
  if (record.answer_view !== undefined) raw.append(element("h4", { text: "Answer (protobuf, decoded)" }), shown(toJson(record.answer_view, 1)));
  children.push(raw);
  body.replaceChildren(...children);
}

// The inputs or outputs of a body; `summaries` are the record's classes
// and sizes, named beside a value the server did not lay out.
function renderList(body, pick, label, summaries) {
  const box = element("div", { class: "values" });
  if (body.note) {
    box.append(element("p", { class: "more", text: "The body was " + body.note + ". " + describeSummaries(summaries) }));
    return box;
  }
  if (body.error) {
    box.append(element("p", { class: "more", text: "The body is not JSON: " + body.error }));
    return box;
  }
  const list = pick(body.value);
  if (!Array.isArray(list)) {
    box.append(element("p", { class: "more", text: "none" }));
    return box;
  }
  if (list.length === 0) box.append(element("p", { class: "more", text: "none" }));
  list.forEach((value, i) => {
    const section = element("div", { class: "entry", "data-index": i });
    section.append(element("h4", { text: label + " " + (i + 1) }));
    const summary = summaries && summaries[i];
    if (summary && value !== null && typeof value === "object" && "unshown" in value) {
      section.append(element("p", { class: "more", text: describeSummaries([summary]) + ": not shown: " + value.unshown }));
      if (summary.sparse) {
        section.append(element("p", { class: "more", text: "Send the call with try-it in protobuf to see its stored values." }));
      }
    } else {
      section.append(renderValue(value));
    }
    box.append(section);
  });
  return box;
}

function renderError(error) {
  const box = element("div", { class: "error", id: "details-error" });
  box.append(element("p", { class: "message", text: error.message }));
  const id = error.identifier !== undefined ? error.identifier : error.id;
  if (id) box.append(element("p", {}, "identifier ", element("code", { text: id })));
  const stack = error.stack || [];
  if (stack.length) {
    const list = element("ol", { "aria-label": "Stack, innermost first" });
    for (const frame of stack) list.append(element("li", {}, element("code", { text: frame.name }), " in " + frame.file + " at line " + frame.line));
    box.append(list);
  }
  return box;
}

async function replayRequest(number) {
  const result = $("replay-result");
  result.textContent = "Replaying…";
  try {
    const response = await fetch(url("_/requests/" + number + "/replay"), {
      method: "POST",
      headers: { "Content-Type": JSON_TYPE },
      body: "{}",
    });
    const text = await response.text();
    if (!response.ok) {
      result.textContent = "Replay refused: " + text.split("\n")[0];
      return;
    }
    const answer = parseJson(text);
    result.replaceChildren("Replayed as ", element("button", { class: "open", type: "button", onclick: () => openRequest(answer.number), text: "request " + answer.number }));
  } catch (e) {
    result.textContent = "Replay failed: " + e.message;
  }
}

// ------------------------------------------------------------ try it

// The address of a function: relative to the page ("./demo/echo"), so
// that a proxy's prefix stays in front.
function callUrl(target) {
  return url("./" + target.split("/").map(encodeURIComponent).join("/"));
}

function fillTryIt() {
  const select = $("tryit-function");
  const previous = select.value;
  select.replaceChildren();
  for (const component of state.components) {
    const group = element("optgroup", { label: component.name });
    for (const fn of component.functions) group.append(element("option", { value: component.name + "/" + fn, text: component.name + "/" + fn }));
    select.append(group);
  }
  if (previous) select.value = previous;
  prefillTryIt();
}

// The body of the function's last call, else a small one; an edit made
// while it is fetched wins.
async function prefillTryIt() {
  const target = $("tryit-function").value;
  const editor = $("tryit-body");
  const turn = ++state.prefillTurn;
  let text = '{"nargout":1,"rhs":[]}';
  const last = [...state.records.values()].filter((r) => r.component + "/" + r.function === target).sort((a, b) => b.number - a.number)[0];
  if (last) {
    try {
      const record = await fetchJson("_/requests/" + last.number);
      if (record.body_text !== undefined) text = record.body_text;
      else if (record.body_view !== undefined) text = toJson(record.body_view);
    } catch (e) {
      // Gone from the history: the small body stays.
    }
  }
  if (turn !== state.prefillTurn) return;
  editor.value = text;
  showCommand();
}

function shellQuote(text) {
  return "'" + text.replace(/'/g, "'\\''") + "'";
}

// The same call as a command, at the address this page was opened from.
function showCommand() {
  const target = $("tryit-function").value;
  if (!target) return;
  const protobuf = $("tryit-format").value === "protobuf";
  const body = $("tryit-body").value;
  const data = protobuf ? "@params.bin" : body.length <= MAX_COMMAND_BODY ? shellQuote(body) : "@body.json";
  $("tryit-command").textContent = "curl -H " + shellQuote("Content-Type: " + (protobuf ? PROTOBUF_TYPE : JSON_TYPE)) +
    " --data-binary " + data + " " + shellQuote(callUrl(target));
}

async function sendTryIt() {
  const target = $("tryit-function").value;
  const out = $("tryit-answer");
  if (!target) return;
  const protobuf = $("tryit-format").value === "protobuf";
  let body = $("tryit-body").value;
  if (protobuf) {
    try {
      body = encodeParams(parseJson(body));
    } catch (e) {
      out.replaceChildren(element("p", { class: "notice", id: "tryit-status", text: "Not sent: the body has no protobuf form: " + e.message }));
      return;
    }
  }
  out.replaceChildren(element("p", { text: "Sending…" }));
  try {
    const response = await fetch(callUrl(target), {
      method: "POST",
      headers: { "Content-Type": protobuf ? PROTOBUF_TYPE : JSON_TYPE },
      body,
    });
    const type = (response.headers.get("Content-Type") || "").split(";")[0].trim();
    const bytes = new Uint8Array(await response.arrayBuffer());
    const parts = [element("p", { class: "notice" },
      element("span", { id: "tryit-status", text: "Answer " + response.status + " " + response.statusText }), " ",
      element("span", { class: "muted", id: "tryit-size", text: "(" + (type || "no type") + ", " + bytes.length + " bytes)" }))];
    let answer;
    let shown;
    if (type === PROTOBUF_TYPE) {
      try {
        answer = { value: decodeResult(bytes) };
        shown = toJson(answer.value);
      } catch (e) {
        answer = { error: e.message };
        parts.push(element("p", { class: "more", text: "The answer could not be read as a VELTRA_Result: " + e.message }));
      }
    } else {
      shown = new TextDecoder().decode(bytes);
      answer = type === JSON_TYPE ? parseBody(shown) : { error: "not JSON" };
    }
    if (answer.value && answer.value.error) parts.push(renderError(answer.value.error));
    else if (answer.value && Array.isArray(answer.value.lhs)) parts.push(renderList(answer, (v) => v.lhs, "Output", []));
    if (shown !== undefined) parts.push(element("pre", { text: clip(shown) }));
    out.replaceChildren(...parts);
    parts[0].scrollIntoView({ block: "nearest" });
  } catch (e) {
    out.replaceChildren(element("p", { text: "Failed: " + e.message }));
  }
}

// ------------------------------------------------------------ log, counters

function addLogLine(severity, text) {
  const list = $("log-lines");
  list.append(element("li", { class: "severity-" + severity, text }));
  while (list.children.length > MAX_LOG_LINES) list.firstElementChild.remove();
  list.scrollTop = list.scrollHeight;
}

function showCounters(status) {
  for (const [name, value] of Object.entries(status)) {
    const counter = $("count-" + name);
    if (counter) counter.textContent = value;
  }
}

// Counters follow the events, at most every 200 ms, besides the poll.
let countersPending = false;
function refreshCountersSoon() {
  if (countersPending) return;
  countersPending = true;
  setTimeout(() => { countersPending = false; refreshCounters(); }, 200);
}

async function refreshCounters() {
  try {
    showCounters(await fetchJson("_/status"));
  } catch (e) {
    // The next poll tries again.
  }
}

// The requests and counters read again, after events may have been lost
// (a reconnect, a gap in the event ids, dropped events): every request the
// server answered meanwhile is in its history.
let catchingUp = null;
function catchUp() {
  if (catchingUp) return catchingUp;
  catchingUp = (async () => {
    try {
      const listing = await fetchJson("_/requests");
      if (listing.some(ofEarlierStart)) forgetEarlierStart();
      for (const record of listing) upsertRecord(record);
      await refreshCounters();
    } catch (e) {
      addLogLine("error", "inspector: " + e.message);
    } finally {
      catchingUp = null;
    }
  })();
  return catchingUp;
}

function noteEventId(message) {
  const id = message.lastEventId;
  if (!/^\d+$/.test(id || "")) return;
  const n = Number(id);
  if (n === state.lastEventId) return;  // an event without an id of its own
  if (state.lastEventId !== null && n !== state.lastEventId + 1) catchUp();
  state.lastEventId = n;
}

const RETRY_AFTER_FAILURE_MS = 5000;

function listen() {
  const events = new EventSource(url("_/events"));
  const take = (handler) => (message) => {
    noteEventId(message);
    try {
      handler(parseJson(message.data));
    } catch (e) {
      addLogLine("error", "inspector: " + e.message);
    }
  };
  events.addEventListener("open", () => {
    $("connection").textContent = "Live: connected to the server's events.";
    if (state.missed) {
      state.missed = false;
      catchUp();
    }
  });
  events.addEventListener("error", () => {
    state.missed = true;
    state.lastEventId = null;
    if (events.readyState === EventSource.CLOSED) {
      // Refused (not 200): the browser gives up, the page tries again later.
      $("connection").textContent = "Not connected to the server's events; trying again in " + RETRY_AFTER_FAILURE_MS / 1000 + " s…";
      setTimeout(listen, RETRY_AFTER_FAILURE_MS);
    } else {
      $("connection").textContent = "Not connected to the server's events; retrying…";
    }
  });
  events.addEventListener("hello", take(showCounters));
  for (const type of ["accepted", "start", "done"]) {
    events.addEventListener(type, take((record) => { upsertRecord(record); refreshCountersSoon(); }));
  }
  events.addEventListener("refused", take((r) => addLogLine("warning", "refused" + (r.number === null ? "" : " request " + r.number) + " (" + r.component + "/" + r.function + "): " + r.code + ": " + String(r.reason).split("\n")[0])));
  events.addEventListener("log", take((r) => addLogLine(r.severity, (r.time ? r.time.slice(11, 23) + " " : "") + "[" + r.severity + "] " + r.message)));
  events.addEventListener("dropped", take((r) => {
    addLogLine("warning", "inspector: " + r.dropped + " events dropped (the page did not keep up); reading the requests again");
    catchUp();
  }));
}

async function start() {
  for (const id of ["filter-component", "filter-function", "filter-status"]) $(id).addEventListener("change", applyFilters);
  $("tryit-function").addEventListener("change", prefillTryIt);
  $("tryit-format").addEventListener("change", showCommand);
  $("tryit-body").addEventListener("input", () => {
    ++state.prefillTurn;
    showCommand();
  });
  $("tryit-send").addEventListener("click", sendTryIt);
  $("goto").addEventListener("submit", goTo);
  listen();
  try {
    const info = await fetchJson("_/components");
    state.components = info.components;
    $("server-info").textContent = "version " + info.version + " at " + baseAddress() + (info.cors ? ", CORS on" : "") +
      (info.history.on ? ", history of " + info.history.requests + " requests" : ", history off");
    for (const record of await fetchJson("_/requests")) upsertRecord(record);
  } catch (e) {
    addLogLine("error", "inspector: " + e.message);
  }
  fillTryIt();
  refreshCounters();
  setInterval(refreshCounters, 2000);
  document.body.dataset.ready = "true";
}

document.addEventListener("DOMContentLoaded", start);
