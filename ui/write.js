// Changes with a write token, each through the HTTP API the Hub's clients
// use: uploads of files and folders (picked or dropped) as one commit —
// preupload says which go through LFS, the LFS batch gives each new object
// its upload action (one PUT through this server up to 16 MiB, parts
// straight to the store above, completed through the action's link),
// then the commit names every file; deleting a file (a commit); new
// branches and tags. Parts go to the store's presigned addresses; where the
// bucket has no CORS rule for this page the browser refuses them, and they
// go through this server's relay (/ui/parts) to the same addresses.
"use strict";

const repoApi = () => `/api/${repo.type}/${encodePath(repo.id)}`;
const lfsBatchURL = () => `${repo.type === "datasets" ? "/datasets" : ""}/${encodePath(repo.id)}.git/info/lfs/objects/batch`;

async function ensureOk(res, what) {
  if (!res.ok) throw await failureFor(res, what);
  return res;
}

function base64Of(bytes) {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

// Files are hashed in parts of this size, so a large file is never read
// whole into memory (js-sha256: the browser's own digest takes the whole
// buffer, and only on a secure origin).
const HASH_PART = 8 * 1024 * 1024;

async function sha256Hex(blob, progress) {
  const hash = sha256.create();
  for (let at = 0; at < blob.size; at += HASH_PART) {
    hash.update(new Uint8Array(await blob.slice(at, at + HASH_PART).arrayBuffer()));
    if (progress) progress.set(Math.min(1, (at + HASH_PART) / blob.size), "hashing");
  }
  return hash.hex();
}

// One line of the progress list per file.
function progressRow(path, size) {
  const bar = el("progress", { max: "100", value: "0" });
  const state = el("span", { class: "state hint", text: "waiting" });
  const row = el("li", { "data-path": path }, el("span", { class: "name", text: `${path} (${formatSize(size)})` }), " ", bar, " ", state);
  document.getElementById("upload-progress").append(row);
  return {
    set(done, text) {
      bar.value = String(Math.round(done * 100));
      state.textContent = text;
    },
  };
}

// Whether the store takes parts from this page itself (a CORS rule for
// it); null until the first part says.
let partsDirect = null;

async function putPart(url, blob) {
  if (partsDirect !== false) {
    try {
      const res = await fetch(url, { method: "PUT", body: blob });
      partsDirect = true;
      if (!res.ok) throw new ApiError(res.status, `The store refused a part (${res.status}).`);
      return res.headers.get("ETag");
    } catch (err) {
      if (err instanceof ApiError || partsDirect === true) throw err;
      partsDirect = false;
    }
  }
  const res = await request("/ui/parts", { method: "PUT", headers: { ...authHeaders(), "X-Part-Url": url }, body: blob });
  await ensureOk(res, "a part of the upload");
  return res.headers.get("ETag");
}

// Uploads one LFS object by its batch action.
async function uploadObject(file, action, progress) {
  const header = action.header || {};
  const partNames = Object.keys(header).filter((k) => /^\d+$/.test(k)).sort((a, b) => Number(a) - Number(b));
  if (header.chunk_size && partNames.length > 0) {
    const chunk = Number(header.chunk_size);
    const parts = [];
    for (const [i, name] of partNames.entries()) {
      const etag = await putPart(header[name], file.slice(i * chunk, (i + 1) * chunk));
      if (!etag) throw new Error("the store gave no ETag for a part");
      parts.push({ partNumber: Number(name), etag });
      progress.set((i + 1) / partNames.length, `part ${i + 1} of ${partNames.length}`);
    }
    await ensureOk(
      await request(action.href, { method: "POST", headers: { "Content-Type": "application/vnd.git-lfs+json" }, body: JSON.stringify({ oid: file.oid, parts }) }),
      "the completion of the upload",
    );
    return;
  }
  const headers = {};
  for (const [k, v] of Object.entries(header)) if (typeof v === "string") headers[k] = v;
  await ensureOk(await request(action.href, { method: "PUT", headers, body: file }), "the upload");
  progress.set(1, "uploaded");
}

// Uploads `items` ([{path, file}]) as one commit on the revision shown.
async function uploadFiles(items, title) {
  if (items.length === 0) return;
  const rows = new Map(items.map((it) => [it.path, progressRow(it.path, it.file.size)]));
  const modes = new Map();
  for (let i = 0; i < items.length; i += 100) {
    const chunk = items.slice(i, i + 100);
    const files = await Promise.all(
      chunk.map(async (it) => ({ path: it.path, size: it.file.size, sample: base64Of(new Uint8Array(await it.file.slice(0, 512).arrayBuffer())) })),
    );
    const res = await ensureOk(
      await request(`${repoApi()}/preupload/${encodeURIComponent(revision)}`, { method: "POST", headers: { ...authHeaders(), "Content-Type": "application/json" }, body: JSON.stringify({ files }) }),
      "the upload check",
    );
    for (const f of (await res.json()).files || []) modes.set(f.path, f.uploadMode);
  }
  const lfs = items.filter((it) => modes.get(it.path) === "lfs");
  for (const it of lfs) {
    rows.get(it.path).set(0, "hashing");
    it.file.oid = await sha256Hex(it.file, rows.get(it.path));
  }
  if (lfs.length > 0) {
    const res = await ensureOk(
      await request(lfsBatchURL(), {
        method: "POST",
        headers: { ...authHeaders(), Accept: "application/vnd.git-lfs+json", "Content-Type": "application/vnd.git-lfs+json" },
        body: JSON.stringify({ operation: "upload", transfers: ["basic", "multipart"], hash_algo: "sha256", ref: { name: revision }, objects: lfs.map((it) => ({ oid: it.file.oid, size: it.file.size })) }),
      }),
      "the LFS batch",
    );
    const answer = await res.json();
    for (const it of lfs) {
      const object = (answer.objects || []).find((o) => o.oid === it.file.oid);
      const progress = rows.get(it.path);
      if (object && object.error) throw new ApiError(object.error.code || 0, `The server refused ${it.path}: ${object.error.message}`);
      if (!object || !object.actions || !object.actions.upload) {
        progress.set(1, "stored already");
        continue;
      }
      progress.set(0, "uploading");
      await uploadObject(it.file, object.actions.upload, progress);
    }
  }
  const lines = [{ key: "header", value: { summary: title || `Upload ${items.length} file${items.length === 1 ? "" : "s"}`, description: "" } }];
  for (const it of items) {
    if (modes.get(it.path) === "lfs") lines.push({ key: "lfsFile", value: { path: it.path, algo: "sha256", oid: it.file.oid, size: it.file.size } });
    else lines.push({ key: "file", value: { path: it.path, encoding: "base64", content: base64Of(new Uint8Array(await it.file.arrayBuffer())) } });
  }
  await commitLines(lines);
  for (const it of items) if (modes.get(it.path) !== "lfs") rows.get(it.path).set(1, "committed");
  for (const it of lfs) rows.get(it.path).set(1, "committed");
}

async function commitLines(lines) {
  const res = await request(`${repoApi()}/commit/${encodeURIComponent(revision)}`, {
    method: "POST",
    headers: { ...authHeaders(), "Content-Type": "application/x-ndjson" },
    body: lines.map((l) => JSON.stringify(l)).join("\n"),
  });
  await ensureOk(res, "the commit");
  return res.json();
}

async function deleteFile(path, button) {
  button.disabled = true;
  try {
    await commitLines([{ key: "header", value: { summary: `Delete ${path}`, description: "" } }, { key: "deletedFile", value: { path } }]);
    location.href = pageLink({ path: path.includes("/") ? path.slice(0, path.lastIndexOf("/")) : "", view: "" });
  } catch (err) {
    showError(err);
    button.disabled = false;
  }
}

// The files under a dropped entry (a file, or a folder read whole).
async function entryFiles(entry, prefix = "") {
  if (entry.isFile) return [{ path: prefix + entry.name, file: await new Promise((ok, fail) => entry.file(ok, fail)) }];
  if (!entry.isDirectory) return [];
  const reader = entry.createReader();
  const children = [];
  for (;;) {
    const batch = await new Promise((ok, fail) => reader.readEntries(ok, fail));
    if (batch.length === 0) break;
    children.push(...batch);
  }
  const nested = await Promise.all(children.map((c) => entryFiles(c, `${prefix}${entry.name}/`)));
  return nested.flat();
}

async function startUpload(items) {
  const into = document.getElementById("upload-into").value.trim().replace(/^\/+|\/+$/g, "");
  const base = into || treePath;
  const named = items.map((it) => ({ path: base ? `${base}/${it.path}` : it.path, file: it.file }));
  document.getElementById("upload-progress").replaceChildren();
  showMessage("");
  try {
    await uploadFiles(named, document.getElementById("commit-title").value.trim());
    showMessage(`Uploaded ${named.length} file${named.length === 1 ? "" : "s"} in one commit.`, "info");
    await Promise.all([loadTree(), loadHistory()]);
  } catch (err) {
    showError(err);
  }
}

async function createRef(kind, name) {
  const body = kind === "branch" ? { startingPoint: revision } : { tag: name, message: "" };
  const target = kind === "branch" ? name : revision;
  await ensureOk(
    await request(`${repoApi()}/${kind}/${encodeURIComponent(target)}`, { method: "POST", headers: { ...authHeaders(), "Content-Type": "application/json" }, body: JSON.stringify(body) }),
    `the ${kind} ${name}`,
  );
}

function setUpWriteTools() {
  const pickFiles = (input) =>
    input.addEventListener("change", () => {
      const items = [...input.files].map((file) => ({ path: file.webkitRelativePath || file.name, file }));
      input.value = "";
      startUpload(items);
    });
  pickFiles(document.getElementById("upload-files"));
  pickFiles(document.getElementById("upload-folder"));
  const zone = document.getElementById("drop-zone");
  zone.addEventListener("dragover", (event) => {
    event.preventDefault();
    zone.classList.add("over");
  });
  zone.addEventListener("dragleave", () => zone.classList.remove("over"));
  zone.addEventListener("drop", async (event) => {
    event.preventDefault();
    zone.classList.remove("over");
    const entries = [...event.dataTransfer.items].map((item) => item.webkitGetAsEntry && item.webkitGetAsEntry()).filter(Boolean);
    const items = entries.length > 0 ? (await Promise.all(entries.map((e) => entryFiles(e)))).flat() : [...event.dataTransfer.files].map((file) => ({ path: file.name, file }));
    startUpload(items);
  });
  document.getElementById("ref-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const kind = document.getElementById("ref-kind").value;
    const name = document.getElementById("ref-name").value.trim();
    if (!name) return;
    try {
      await createRef(kind, name);
      showMessage(`The ${kind} ${name} was created at ${revision}.`, "info");
      await loadRevisions();
    } catch (err) {
      showError(err);
    }
  });
}

// The tools show for a write token on a repository of this server
// (mirrored repositories are read-only here).
async function showWriteTools() {
  const section = document.getElementById("write-section");
  section.hidden = true;
  if (!(await tokenMayWrite())) return;
  try {
    const stored = await apiGet(`${repoApi()}/stored/${encodeURIComponent(revision)}`, `the files of ${repo.id}`);
    section.hidden = stored && stored.kind === "mirrored";
  } catch {
    // Not known: no tools.
  }
}
