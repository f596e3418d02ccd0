// The file viewer: a file's facts (size, git blob id, the sha256 of an LFS
// or Xet file), a download button, the `hf download` line and Python and
// JavaScript snippets, and the file itself where the page can show it: text
// and code with line numbers up to TEXT_LIMIT, a README or other Markdown
// rendered as a card, images, and the header of a safetensors or GGUF file
// (its tensors, dtypes and parameter count) read through ranged requests.
// Every byte comes through this server (readFile).
"use strict";

// Text is shown up to this size; larger files are named, not shown.
const TEXT_LIMIT = 1024 * 1024;
// Images are shown up to this size.
const IMAGE_LIMIT = 16 * 1024 * 1024;
// A model header is read up to this size (the server's bound on one read).
const HEADER_LIMIT = 32 * 1024 * 1024 - 8;

const IMAGE_TYPES = { png: "image/png", jpg: "image/jpeg", jpeg: "image/jpeg", gif: "image/gif", webp: "image/webp", bmp: "image/bmp", ico: "image/x-icon", avif: "image/avif" };
const TEXT_EXTENSIONS = new Set(("txt md markdown json jsonl yaml yml toml ini cfg conf py pyi js mjs cjs ts tsx jsx sh bash zsh " +
  "c h cc cpp hpp cu rs go java kt scala rb php pl lua r jl swift sql html htm css xml csv tsv tex rst " +
  "gitattributes gitignore dockerfile makefile cmake proto ipynb log env license lock properties").split(" "));
const TEXT_NAMES = new Set(["readme", "license", "licence", "notice", "makefile", "dockerfile", "changelog", "authors", "copying"]);

function extensionOf(path) {
  const name = path.split("/").pop().toLowerCase();
  const dot = name.lastIndexOf(".");
  return dot === -1 ? "" : name.slice(dot + 1);
}

function imageType(path) {
  return IMAGE_TYPES[extensionOf(path)] || "";
}

function fileKind(path) {
  const ext = extensionOf(path);
  const base = path.split("/").pop().toLowerCase();
  if (ext === "safetensors") return "safetensors";
  if (ext === "gguf") return "gguf";
  if (imageType(path)) return "image";
  if (ext === "md" || ext === "markdown") return "markdown";
  if (TEXT_EXTENSIONS.has(ext) || TEXT_NAMES.has(base) || TEXT_NAMES.has(base.split(".")[0])) return "text";
  return "binary";
}

// The tree entry of one path (paths-info).
async function pathInfo(path) {
  const res = await request(`/api/${repo.type}/${encodePath(repo.id)}/paths-info/${encodeURIComponent(revision)}`, {
    method: "POST",
    headers: { ...authHeaders(), "Content-Type": "application/json" },
    body: JSON.stringify({ paths: [path], expand: false }),
  });
  if (!res.ok) throw await failureFor(res, `the file ${path}`);
  const list = await res.json();
  const entry = Array.isArray(list) ? list.find((e) => e && e.path === path) : null;
  if (!entry) throw new ApiError(404, `Not found (404): the file ${path}.`);
  return entry;
}

function fact(box, label, value, cls = "") {
  box.append(el("dt", { text: label }), el("dd", { class: cls, text: value }));
}

// A snippet with a copy button.
function snippet(title, text, cls) {
  const code = el("pre", { class: `snippet ${cls}` }, el("code", { text }));
  const button = el("button", { type: "button", class: "copy", text: "Copy" });
  button.addEventListener("click", () => copyText(text, `The ${title}`));
  return el("div", { class: "snippet-box" }, el("div", { class: "snippet-title" }, el("span", { text: title }), button), code);
}

function quoteShell(text) {
  return /^[A-Za-z0-9_./:@=+-]+$/.test(text) ? text : `'${text.replace(/'/g, "'\\''")}'`;
}

function downloadSnippets(path) {
  const origin = location.origin;
  const dataset = repo.type === "datasets";
  const cli = [`HF_ENDPOINT=${origin} hf download ${quoteShell(repo.id)} ${quoteShell(path)}`];
  if (dataset) cli.push("--repo-type dataset");
  if (revision !== "main") cli.push(`--revision ${quoteShell(revision)}`);
  const py = [
    "from huggingface_hub import hf_hub_download",
    "",
    "path = hf_hub_download(",
    `    repo_id=${JSON.stringify(repo.id)},`,
    `    filename=${JSON.stringify(path)},`,
    ...(dataset ? ['    repo_type="dataset",'] : []),
    ...(revision !== "main" ? [`    revision=${JSON.stringify(revision)},`] : []),
    `    endpoint=${JSON.stringify(origin)},`,
    ")",
  ].join("\n");
  const js = [
    'import { downloadFile } from "@huggingface/hub";',
    "",
    "const blob = await downloadFile({",
    `  repo: { type: ${JSON.stringify(dataset ? "dataset" : "model")}, name: ${JSON.stringify(repo.id)} },`,
    `  path: ${JSON.stringify(path)},`,
    ...(revision !== "main" ? [`  revision: ${JSON.stringify(revision)},`] : []),
    `  hubUrl: ${JSON.stringify(origin)},`,
    "  accessToken: process.env.HF_TOKEN,",
    "});",
  ].join("\n");
  return [snippet("hf download", cli.join(" "), "cli"), snippet("Python", py, "python"), snippet("JavaScript", js, "javascript")];
}

// Text with line numbers, one row a line.
function numberedText(text) {
  const table = el("table", { class: "code" });
  const body = el("tbody");
  const lines = text.split("\n");
  if (lines.length > 1 && lines[lines.length - 1] === "") lines.pop();
  lines.forEach((line, i) => body.append(el("tr", {}, el("td", { class: "ln", text: String(i + 1) }), el("td", { class: "src", text: line }))));
  table.append(body);
  return table;
}

async function readText(path) {
  const res = await readFile(repo.type, repo.id, revision, path);
  return new TextDecoder("utf-8", { fatal: false }).decode(await res.arrayBuffer());
}

async function showText(box, path, kind) {
  let text = await readText(path);
  if (kind === "markdown") {
    const folder = path.includes("/") ? path.slice(0, path.lastIndexOf("/")) : "";
    const rendered = el("div", { class: "card" }, ...renderCard(text, cardContext(folder)).nodes);
    const source = numberedText(text);
    source.hidden = true;
    const toggle = el("button", { type: "button", class: "toggle-source", text: "Show the source" });
    toggle.addEventListener("click", () => {
      source.hidden = !source.hidden;
      rendered.hidden = !source.hidden;
      toggle.textContent = source.hidden ? "Show the source" : "Show it rendered";
    });
    box.replaceChildren(toggle, rendered, source);
    return;
  }
  const ext = extensionOf(path);
  if (ext === "json" && !text.includes("\n")) {
    // One long line: shown indented.
    try {
      text = JSON.stringify(JSON.parse(text), null, 2);
    } catch {
      // Not JSON after all: as it is.
    }
  }
  box.replaceChildren(numberedText(text));
}

async function showImage(box, path) {
  const blob = await fileBlob(path);
  const img = el("img", { class: "image", alt: path.split("/").pop() });
  img.src = URL.createObjectURL(blob);
  box.replaceChildren(img);
}

// Bytes [first, first + length) of the file.
async function readRange(path, first, length) {
  const res = await readFile(repo.type, repo.id, revision, path, `bytes=${first}-${first + length - 1}`);
  const bytes = new Uint8Array(await res.arrayBuffer());
  // A source that ignored the range answered the whole file.
  return res.status === 200 ? bytes.subarray(first, first + length) : bytes;
}

const formatCount = (n) => (n >= 1e9 ? `${(n / 1e9).toFixed(2)} B` : n >= 1e6 ? `${(n / 1e6).toFixed(2)} M` : n >= 1e3 ? `${(n / 1e3).toFixed(1)} k` : String(n));

// A header summary: tensor count, dtypes with their tensors, parameters,
// then the first tensors.
function tensorSummary(box, tensors, extra) {
  const dtypes = new Map();
  let params = 0;
  for (const t of tensors) {
    const count = t.shape.reduce((a, b) => a * b, 1);
    params += count;
    const d = dtypes.get(t.dtype) || { tensors: 0, params: 0 };
    d.tensors += 1;
    d.params += count;
    dtypes.set(t.dtype, d);
  }
  const facts = el("dl", { class: "facts header-summary" });
  fact(facts, "Tensors", String(tensors.length), "tensor-count");
  fact(facts, "Parameters", `${formatCount(params)} (${params})`, "param-count");
  fact(facts, "Dtypes", [...dtypes].map(([name, d]) => `${name}: ${d.tensors} tensors, ${formatCount(d.params)} parameters`).join("; "), "dtypes");
  for (const [label, value] of extra) fact(facts, label, value);
  const table = el("table", { class: "tensors" }, el("thead", {}, el("tr", {}, el("th", { text: "Tensor" }), el("th", { text: "Dtype" }), el("th", { text: "Shape" }))));
  const body = el("tbody");
  for (const t of tensors.slice(0, 500))
    body.append(el("tr", {}, el("td", { text: t.name }), el("td", { text: t.dtype }), el("td", { text: `[${t.shape.join(", ")}]` })));
  table.append(body);
  const parts = [facts, table];
  if (tensors.length > 500) parts.push(el("p", { class: "hint", text: `and ${tensors.length - 500} more tensors` }));
  box.replaceChildren(...parts);
}

// safetensors: an 8-byte little-endian header length, then the header's
// JSON: {name: {dtype, shape, data_offsets}, "__metadata__": {...}}.
async function showSafetensors(box, path, size) {
  const head = await readRange(path, 0, 8);
  const length = Number(new DataView(head.buffer).getBigUint64(0, true));
  if (length > HEADER_LIMIT || (size && length + 8 > size)) throw new Error(`a header of ${length} bytes is not one this page reads`);
  const header = JSON.parse(new TextDecoder().decode(await readRange(path, 8, length)));
  const tensors = [];
  const extra = [["Header", formatSize(length)]];
  for (const [name, info] of Object.entries(header)) {
    if (name === "__metadata__") {
      for (const [k, v] of Object.entries(info || {})) extra.push([`metadata ${k}`, String(v)]);
      continue;
    }
    if (info && typeof info.dtype === "string" && Array.isArray(info.shape)) tensors.push({ name, dtype: info.dtype, shape: info.shape.map(Number) });
  }
  tensorSummary(box, tensors, extra);
}

const GGML_TYPES = ["F32", "F16", "Q4_0", "Q4_1", "Q4_2", "Q4_3", "Q5_0", "Q5_1", "Q8_0", "Q8_1", "Q2_K", "Q3_K", "Q4_K", "Q5_K", "Q6_K", "Q8_K",
  "IQ2_XXS", "IQ2_XS", "IQ3_XXS", "IQ1_S", "IQ4_NL", "IQ3_S", "IQ2_S", "IQ4_XS", "I8", "I16", "I32", "I64", "F64", "IQ1_M", "BF16",
  "Q4_0_4_4", "Q4_0_4_8", "Q4_0_8_8", "TQ1_0", "TQ2_0"];

// A reader over bytes that runs out (throws "more") before their end.
class GGUFReader {
  constructor(bytes) {
    this.bytes = bytes;
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.at = 0;
  }
  need(n) {
    if (this.at + n > this.bytes.length) throw new RangeError("more");
  }
  u32() { this.need(4); const v = this.view.getUint32(this.at, true); this.at += 4; return v; }
  u64() { this.need(8); const v = this.view.getBigUint64(this.at, true); this.at += 8; return Number(v); }
  string() {
    const n = this.u64();
    this.need(n);
    const s = new TextDecoder().decode(this.bytes.subarray(this.at, this.at + n));
    this.at += n;
    return s;
  }
  // A value of GGUF type `type`; arrays are skipped past, their length kept.
  value(type) {
    const sizes = { 0: 1, 1: 1, 2: 2, 3: 2, 4: 4, 5: 4, 6: 4, 7: 1, 10: 8, 11: 8, 12: 8 };
    if (type === 8) return this.string();
    if (type === 9) {
      const inner = this.u32();
      const n = this.u64();
      if (inner === 8) for (let i = 0; i < n; i += 1) this.string();
      else if (sizes[inner]) { this.need(sizes[inner] * n); this.at += sizes[inner] * n; }
      else throw new Error(`unknown GGUF array type ${inner}`);
      return `[${n} values]`;
    }
    const size = sizes[type];
    if (!size) throw new Error(`unknown GGUF value type ${type}`);
    this.need(size);
    const v = this.view;
    const at = this.at;
    this.at += size;
    switch (type) {
      case 0: return v.getUint8(at);
      case 1: return v.getInt8(at);
      case 2: return v.getUint16(at, true);
      case 3: return v.getInt16(at, true);
      case 4: return v.getUint32(at, true);
      case 5: return v.getInt32(at, true);
      case 6: return v.getFloat32(at, true);
      case 7: return v.getUint8(at) !== 0;
      case 10: return Number(v.getBigUint64(at, true));
      case 11: return Number(v.getBigInt64(at, true));
      default: return v.getFloat64(at, true);
    }
  }
}

// GGUF: "GGUF", a version, the tensor and key counts, the keys with their
// values, then each tensor's name, dimensions and type. Read from the
// start, twice as much each time the header goes on past what was read.
async function showGGUF(box, path, size) {
  for (let want = 256 * 1024; ; want *= 2) {
    const length = Math.min(want, size || want, HEADER_LIMIT);
    const bytes = await readRange(path, 0, length);
    const r = new GGUFReader(bytes);
    try {
      r.need(4);
      if (new TextDecoder().decode(bytes.subarray(0, 4)) !== "GGUF") throw new Error("not a GGUF file (no GGUF magic)");
      r.at = 4;
      const version = r.u32();
      const tensorCount = r.u64();
      const keyCount = r.u64();
      const keys = [];
      for (let i = 0; i < keyCount; i += 1) {
        const key = r.string();
        keys.push([key, r.value(r.u32())]);
      }
      const tensors = [];
      for (let i = 0; i < tensorCount; i += 1) {
        const name = r.string();
        const dims = r.u32();
        const shape = [];
        for (let d = 0; d < dims; d += 1) shape.push(r.u64());
        const type = r.u32();
        r.u64();
        tensors.push({ name, dtype: GGML_TYPES[type] || `type ${type}`, shape });
      }
      const shown = keys.filter(([k]) => k.startsWith("general.") || /\.(context_length|block_count|embedding_length)$/.test(k));
      tensorSummary(box, tensors, [["GGUF version", String(version)], ...shown.map(([k, v]) => [k, String(v)])]);
      return;
    } catch (err) {
      if (!(err instanceof RangeError) || length >= HEADER_LIMIT || length === size) throw err;
    }
  }
}

async function showFile(path) {
  const section = document.getElementById("viewer-section");
  section.hidden = false;
  document.getElementById("viewer-name").textContent = path.split("/").pop();
  const facts = document.getElementById("viewer-facts");
  const box = document.getElementById("viewer");
  facts.replaceChildren();
  box.replaceChildren(el("p", { class: "hint", text: "Reading…" }));
  const entry = await pathInfo(path);
  const size = entry.lfs && typeof entry.lfs.size === "number" ? entry.lfs.size : entry.size;
  fact(facts, "Size", `${formatSize(size)} (${size} bytes)`, "file-size");
  if (entry.lfs) {
    fact(facts, "Stored with", entry.xetHash ? "Xet" : "Git LFS");
    fact(facts, "sha256", entry.lfs.oid, "sha256");
  }
  if (entry.xetHash) fact(facts, "Xet hash", entry.xetHash, "xet-hash");
  fact(facts, "Git blob", entry.oid || "", "oid");

  const actions = document.getElementById("viewer-actions");
  const downloadButton = el("button", { type: "button", class: "download", text: "Download" });
  downloadButton.addEventListener("click", () => download(path, downloadButton));
  actions.replaceChildren(downloadButton);
  if (await tokenMayWrite()) {
    const remove = el("button", { type: "button", class: "delete-file", text: "Delete this file" });
    remove.addEventListener("click", () => deleteFile(path, remove));
    actions.append(remove);
  }
  document.getElementById("viewer-snippets").replaceChildren(...downloadSnippets(path));

  const kind = fileKind(path);
  box.dataset.kind = kind;
  try {
    if ((kind === "text" || kind === "markdown") && size > TEXT_LIMIT)
      box.replaceChildren(el("p", { class: "hint", text: `This file is ${formatSize(size)}: too large to show here (at most ${formatSize(TEXT_LIMIT)}). Download it.` }));
    else if (kind === "text" || kind === "markdown") await showText(box, path, kind);
    else if (kind === "image" && size > IMAGE_LIMIT)
      box.replaceChildren(el("p", { class: "hint", text: `This image is ${formatSize(size)}: too large to show here.` }));
    else if (kind === "image") await showImage(box, path);
    else if (kind === "safetensors") await showSafetensors(box, path, size);
    else if (kind === "gguf") await showGGUF(box, path, size);
    else box.replaceChildren(el("p", { class: "hint", text: "A binary file: download it to see it." }));
  } catch (err) {
    box.replaceChildren(el("p", { class: "hint viewer-error", text: `This file cannot be shown: ${err.message}` }));
  }
}
