// The inspector page: a live table of the server's requests (from
// /_/requests and the event stream /_/events), a request's details with its
// inputs and outputs laid out as arrays, a try-it panel, replay, the log and
// the counters of /_/status. Plain script, no framework; it reads only from
// this server.
"use strict";

const MAX_ROWS = 1000;      // rows kept in the table
const MAX_LOG_LINES = 500;  // lines kept in the log pane
const LIMITS = { rows: 20, cols: 12, pages: 4, cellRows: 8, cellCols: 6, elements: 10, depth: 8 };

const state = {
  records: new Map(),   // number -> summary, as the server last sent it
  components: [],
  selected: null,       // the number shown in the details
};

const $ = (id) => document.getElementById(id);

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

// ------------------------------------------------------------ arrays

// A host array read from one of its JSON forms: class, dimensions,
// column-major elements (and imaginary parts), or nested values for cells
// and structs.
function readArray(value) {
  if (typeof value === "number") return { cls: "double", dims: [1, 1], data: [value] };
  if (typeof value === "boolean") return { cls: "logical", dims: [1, 1], data: [value] };
  if (typeof value === "string") return { cls: "char", dims: [1, [...value].length], text: value };
  if (value === null) return { note: "null" };
  if (Array.isArray(value)) return readNested(value);
  if (typeof value === "object") {
    if ("unshown" in value) return { note: String(value.unshown) };
    if ("kytype" in value) return readLarge(value);
    if ("kydata" in value) return { cls: "double", dims: [1, 1], data: [value.kydata] };
    const fields = Object.keys(value);
    return { cls: "struct", dims: [1, 1], fields, elements: [fields.map((f) => value[f])] };
  }
  return { note: "unknown value" };
}

// Nested arrays: dimensions from the first elements, outermost first.
function readNested(value) {
  const dims = [];
  let probe = value;
  while (Array.isArray(probe)) {
    dims.push(probe.length);
    if (probe.length === 0) break;
    probe = probe[0];
  }
  if (dims.includes(0)) return { cls: "double", dims: [0, 0], data: [] };
  if (dims.length === 1) dims.push(1);
  const count = dims.reduce((a, b) => a * b, 1);
  const data = new Array(count);
  const walk = (node, depth, index) => {
    if (depth === dims.length || !Array.isArray(node)) {
      data[columnMajor(index, dims)] = node;
      return;
    }
    node.forEach((child, i) => walk(child, depth + 1, [...index, i]));
  };
  walk(value, 0, []);
  const first = data[0];
  const cls = typeof first === "boolean" ? "logical" : "double";
  return { cls, dims, data: data.map((x) => (x !== null && typeof x === "object" && "kydata" in x ? x.kydata : x)) };
}

function columnMajor(index, dims) {
  let offset = 0;
  let stride = 1;
  for (let d = 0; d < dims.length; ++d) {
    offset += (index[d] || 0) * stride;
    stride *= dims[d];
  }
  return offset;
}

function readLarge(value) {
  const cls = String(value.kytype);
  const dims = Array.isArray(value.kysize) ? value.kysize.map(Number) : [0, 0];
  const count = dims.reduce((a, b) => a * b, 1);
  const raw = value.kydata;
  if (cls === "char") {
    return { cls, dims, text: Array.isArray(raw) && typeof raw[0] === "string" ? raw[0] : "" };
  }
  if (cls === "cell") return { cls, dims, elements: Array.isArray(raw) ? raw : [] };
  if (cls === "struct") {
    const fields = raw && typeof raw === "object" ? Object.keys(raw) : [];
    const elements = [];
    for (let i = 0; i < count; ++i) elements.push(fields.map((f) => (Array.isArray(raw[f]) ? raw[f][i] : undefined)));
    return { cls, dims, fields, elements };
  }
  const data = Array.isArray(raw) ? raw.map((x) => (x !== null && typeof x === "object" ? x.kydata : x)) : [];
  if (value.kycomplex === true) {
    const re = [];
    const im = [];
    for (let i = 0; i + 1 < data.length; i += 2) {
      re.push(data[i]);
      im.push(data[i + 1]);
    }
    return { cls, dims, data: re, imag: im };
  }
  return { cls, dims, data };
}

function formatNumber(x) {
  if (typeof x === "string") return x;  // NaN, Inf, -Inf
  if (typeof x === "boolean") return x ? "true" : "false";
  if (typeof x !== "number") return "?";
  if (Number.isInteger(x)) return String(x);
  const text = x.toPrecision(6);
  return text.includes("e") ? text : text.replace(/\.?0+$/, "");
}

function formatElement(array, i) {
  const re = formatNumber(array.data[i]);
  if (!array.imag) return re;
  const im = array.imag[i];
  const imText = formatNumber(typeof im === "number" ? Math.abs(im) : im);
  const sign = typeof im === "number" && im < 0 ? "-" : "+";
  return re + " " + sign + " " + imText + "i";
}

function describeArray(array) {
  const complex = array.imag ? "complex " : "";
  return complex + array.cls + " " + array.dims.join("x");
}

// The DOM of one value in any JSON form.
function renderValue(value, depth = 0) {
  const array = readArray(value);
  const box = element("div", { class: "value" });
  if (array.note) {
    box.append(element("p", { class: "more", text: "not shown: " + array.note }));
    return box;
  }
  if (depth > LIMITS.depth) {
    box.append(element("p", { class: "more", text: describeArray(array) + " (nested too deeply to show)" }));
    return box;
  }
  if (array.cls === "char" && array.dims.length === 2 && array.dims[0] === 1) {
    box.append(element("span", { class: "string", title: describeArray(array), text: JSON.stringify(array.text) }));
    box.append(" ", element("span", { class: "muted", text: "(" + describeArray(array) + ")" }));
    return box;
  }
  if (array.data && array.dims.length === 2 && array.dims[0] === 1 && array.dims[1] === 1) {
    box.append(element("span", { class: "scalar", text: formatElement(array, 0) }));
    box.append(" ", element("span", { class: "muted", text: "(" + describeArray(array) + ")" }));
    return box;
  }
  if (array.cls === "struct" && array.elements.length === 1 && array.dims.every((d) => d === 1)) {
    box.append(renderStructScalar(array, depth));
    return box;
  }
  forEachPage(array, box, (page, label) => box.append(renderPage(array, page, label, depth)));
  return box;
}

function renderStructScalar(array, depth) {
  const list = element("dl", { class: "meta nested-value", "aria-label": "struct 1x1" });
  if (array.fields.length === 0) list.append(element("dt", { text: "struct 1x1 with no fields" }));
  array.fields.forEach((field, k) => {
    list.append(element("dt", { text: field }));
    list.append(element("dd", {}, renderValue(array.elements[0][k], depth + 1)));
  });
  return list;
}

// Calls `show` for each 2-D page (:,:,k...) of the first ones.
function forEachPage(array, box, show) {
  const dims = array.dims;
  const pages = dims.slice(2).reduce((a, b) => a * b, 1);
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

function renderPage(array, page, label, depth) {
  const [rows, cols] = array.dims;
  const nested = array.cls === "cell" || array.cls === "struct";
  if (array.cls === "struct") return renderStructArray(array, page, label, depth);
  const maxRows = nested ? LIMITS.cellRows : LIMITS.rows;
  const maxCols = nested ? LIMITS.cellCols : LIMITS.cols;
  const shownRows = Math.min(rows, maxRows);
  const shownCols = Math.min(cols, maxCols);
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
      if (array.cls === "cell") row.append(element("td", { class: "nested" }, renderValue(array.elements[i], depth + 1)));
      else if (array.cls === "char") row.append(element("td", { text: [...array.text][i] ?? "" }));
      else row.append(element("td", { text: formatElement(array, i) }));
    }
    body.append(row);
  }
  table.append(body);
  const wrap = element("div", { class: "page" }, table);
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
    array.fields.forEach((_, k) => row.append(element("td", { class: "nested" }, renderValue(array.elements[i][k], depth + 1))));
    body.append(row);
  }
  table.append(body);
  const wrap = element("div", { class: "page" }, table);
  if (count > shown) wrap.append(element("p", { class: "more", text: "… " + (count - shown) + " more elements" }));
  return wrap;
}

// ------------------------------------------------------------ table

function outcomeOf(record) {
  return record.outcome || "pending";
}

function describeSummaries(list, most = Infinity) {
  const all = (list || []).map((a) => (a.complex ? "complex " : "") + (a.sparse ? "sparse " : "") + a.class + " " + a.size.join("x"));
  return all.length > most ? all.slice(0, most).join(", ") + ", … (" + all.length + " in all)" : all.join(", ");
}

function formatMs(ms) {
  if (ms === undefined) return "";
  return ms < 10 ? ms.toFixed(2) + " ms" : ms.toFixed(0) + " ms";
}

function upsertRecord(record) {
  const known = state.records.get(record.number);
  // A new start (run) numbers requests from 0 again: its request replaces.
  state.records.set(record.number, Object.assign(known && known.run === record.run ? known : {}, record));
  addFilterOption($("filter-component"), record.component);
  addFilterOption($("filter-function"), record.function);
  let row = document.querySelector('#request-rows tr[data-number="' + record.number + '"]');
  if (!row) {
    row = element("tr", { "data-number": record.number, onclick: () => openRequest(record.number) });
    $("request-rows").prepend(row);
    const rows = $("request-rows").rows;
    while (rows.length > MAX_ROWS) {
      state.records.delete(Number(rows[rows.length - 1].dataset.number));
      rows[rows.length - 1].remove();
    }
  }
  const r = state.records.get(record.number);
  const outcome = outcomeOf(r);
  row.replaceChildren(
    element("td", {}, element("button", { class: "open", type: "button", "aria-label": "Open request " + r.number, text: r.number })),
    element("td", { text: (r.time || "").slice(11, 23) }),
    element("td", { text: r.component }),
    element("td", { text: r.function }),
    element("td", { text: describeSummaries(r.inputs, 2) }),
    element("td", { text: r.status ?? "" }),
    element("td", { class: "outcome-" + outcome, text: outcome === "pending" ? "in flight" : outcome }),
    element("td", { text: formatMs(r.durations && r.durations.total_ms) }),
  );
  row.dataset.component = r.component;
  row.dataset.function = r.function;
  row.dataset.outcome = outcome;
  row.setAttribute("aria-selected", state.selected === r.number ? "true" : "false");
  applyFilter(row);
  $("requests-empty").hidden = $("request-rows").rows.length > 0;
  if (state.selected === r.number && r.outcome && row.dataset.shownOutcome !== r.outcome) {
    row.dataset.shownOutcome = r.outcome;
    openRequest(r.number, false);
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
  for (const row of $("request-rows").rows) applyFilter(row);
}

// ------------------------------------------------------------ details

async function fetchJson(url) {
  const response = await fetch(url, { headers: { Accept: "application/json" } });
  if (!response.ok) throw new Error(response.status + " " + (await response.text()).split("\n")[0]);
  return response.json();
}

function parseBody(text) {
  try {
    return { value: JSON.parse(text) };
  } catch (e) {
    return { error: e.message };
  }
}

function bodyValue(record, name) {
  if (record[name + "_view"] !== undefined) return { value: record[name + "_view"] };
  if (record[name + "_text"] !== undefined) return parseBody(record[name + "_text"]);
  return { note: record[name + "_note"] || "not kept" };
}

async function openRequest(number, focus = true) {
  state.selected = number;
  for (const row of $("request-rows").rows) row.setAttribute("aria-selected", Number(row.dataset.number) === number ? "true" : "false");
  let record;
  try {
    record = await fetchJson("/_/requests/" + number);
  } catch (e) {
    const summary = state.records.get(number);
    if (!summary) return;
    record = Object.assign({ body_note: "no longer in the history (" + e.message + ")" }, summary);
  }
  if (state.selected !== number) return;
  showDetails(record);
  if (focus) $("details-title").focus();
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
  if (record.body_text !== undefined) raw.append(element("h4", { text: "Request" }), element("pre", { text: record.body_text }));
  if (record.body_view !== undefined) raw.append(element("h4", { text: "Request (protobuf, decoded)" }), element("pre", { text: JSON.stringify(record.body_view, null, 1) }));
  if (record.answer_text !== undefined) raw.append(element("h4", { text: "Answer" }), element("pre", { text: record.answer_text }));
  if (record.answer_view !== undefined) raw.append(element("h4", { text: "Answer (protobuf, decoded)" }), element("pre", { text: JSON.stringify(record.answer_view, null, 1) }));
  children.push(raw);
  body.replaceChildren(...children);
}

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
    section.append(element("h4", { text: label + " " + (i + 1) }), renderValue(value));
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
    const response = await fetch("/_/requests/" + number + "/replay", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: "{}",
    });
    const text = await response.text();
    if (!response.ok) {
      result.textContent = "Replay refused: " + text.split("\n")[0];
      return;
    }
    const answer = JSON.parse(text);
    result.replaceChildren("Replayed as ", element("button", { class: "open", type: "button", onclick: () => openRequest(answer.number), text: "request " + answer.number }));
  } catch (e) {
    result.textContent = "Replay failed: " + e.message;
  }
}

// ------------------------------------------------------------ try it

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

// The body of the function's last call, else a small one.
async function prefillTryIt() {
  const target = $("tryit-function").value;
  const editor = $("tryit-body");
  let text = '{"nargout":1,"rhs":[]}';
  const last = [...state.records.values()].filter((r) => r.component + "/" + r.function === target).sort((a, b) => b.number - a.number)[0];
  if (last) {
    try {
      const record = await fetchJson("/_/requests/" + last.number);
      if (record.body_text !== undefined) text = record.body_text;
      else if (record.body_view !== undefined) text = JSON.stringify(record.body_view);
    } catch (e) {
      // Gone from the history: the small body stays.
    }
  }
  if ($("tryit-function").value === target) editor.value = text;
}

async function sendTryIt() {
  const target = $("tryit-function").value;
  const out = $("tryit-answer");
  if (!target) return;
  out.replaceChildren(element("p", { text: "Sending…" }));
  try {
    const response = await fetch("/" + target.split("/").map(encodeURIComponent).join("/"), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: $("tryit-body").value,
    });
    const text = await response.text();
    const parts = [element("p", { class: "notice", id: "tryit-status", text: "Answer " + response.status + " " + response.statusText })];
    const parsed = response.headers.get("Content-Type") === "application/json" ? parseBody(text) : { error: "not JSON" };
    if (parsed.value && parsed.value.error) parts.push(renderError(parsed.value.error));
    else if (parsed.value && Array.isArray(parsed.value.lhs)) parts.push(renderList(parsed, (v) => v.lhs, "Output", []));
    parts.push(element("pre", { text }));
    out.replaceChildren(...parts);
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
    const cell = $("count-" + name);
    if (cell) cell.textContent = value;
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
    showCounters(await fetchJson("/_/status"));
  } catch (e) {
    // The next poll tries again.
  }
}

function listen() {
  const events = new EventSource("/_/events");
  const take = (handler) => (message) => {
    try {
      handler(JSON.parse(message.data));
    } catch (e) {
      addLogLine("error", "inspector: " + e.message);
    }
  };
  events.addEventListener("open", () => { $("connection").textContent = "Live: connected to the server's events."; });
  events.addEventListener("error", () => { $("connection").textContent = "Not connected to the server's events; retrying…"; });
  events.addEventListener("hello", take(showCounters));
  for (const type of ["accepted", "start", "done"]) {
    events.addEventListener(type, take((record) => { upsertRecord(record); refreshCountersSoon(); }));
  }
  events.addEventListener("refused", take((r) => addLogLine("warning", "refused" + (r.number === null ? "" : " request " + r.number) + " (" + r.component + "/" + r.function + "): " + r.code + ": " + r.reason.split("\n")[0])));
  events.addEventListener("log", take((r) => addLogLine(r.severity, (r.time ? r.time.slice(11, 23) + " " : "") + "[" + r.severity + "] " + r.message)));
  events.addEventListener("dropped", take((r) => addLogLine("warning", "inspector: " + r.dropped + " events dropped (the page did not keep up)")));
}

async function start() {
  for (const id of ["filter-component", "filter-function", "filter-status"]) $(id).addEventListener("change", applyFilters);
  $("tryit-function").addEventListener("change", prefillTryIt);
  $("tryit-send").addEventListener("click", sendTryIt);
  listen();
  try {
    const info = await fetchJson("/_/components");
    state.components = info.components;
    $("server-info").textContent = "version " + info.version + ", port " + info.port + (info.cors ? ", CORS on" : "") +
      (info.history.on ? ", history of " + info.history.requests + " requests" : ", history off");
    for (const record of await fetchJson("/_/requests")) upsertRecord(record);
  } catch (e) {
    addLogLine("error", "inspector: " + e.message);
  }
  fillTryIt();
  refreshCounters();
  setInterval(refreshCounters, 2000);
  document.body.dataset.ready = "true";
}

document.addEventListener("DOMContentLoaded", start);
