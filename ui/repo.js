// One repository: its visibility (which a write token may change), its
// revisions, the files of a revision (a folder's table with sizes and LFS
// marks, breadcrumbs, a viewer per file), its README rendered as a card,
// the history, a commit's changes and the changes between two revisions,
// and for a write token uploads, deletions, new branches and tags. For a
// mirrored repository also which files the bucket holds already. The page's
// own address says which:
//   repo.html?type=models&id=owner/name&rev=main&path=dir[&view=file|history|commit|compare]
// Every file is read through this server (/ui/files/...), never from the
// store, so the page needs no CORS rule on the bucket.
"use strict";

// The README is shown up to this many bytes.
const README_LIMIT = 256 * 1024;

const params = new URLSearchParams(location.search);
const repo = {
  type: params.get("type") === "datasets" ? "datasets" : "models",
  id: params.get("id") || "",
};
let revision = params.get("rev") || "main";
let treePath = params.get("path") || "";
const view = params.get("view") || "";

// The page's address with some of its parameters changed ("" removes one).
function pageLink(changes) {
  const next = new URLSearchParams({ type: repo.type, id: repo.id, rev: revision, path: treePath, view, ...changes });
  for (const name of ["path", "view", "base", "head"]) if (!next.get(name)) next.delete(name);
  if (!("view" in changes)) next.delete("view");
  return `repo.html?${next}`;
}

// A file's bytes through this server, as a Blob typed by its name (for
// images); null when it cannot be read.
async function fileBlob(path, rev = revision) {
  const res = await readFile(repo.type, repo.id, rev, path);
  return new Blob([await res.arrayBuffer()], { type: imageType(path) || "application/octet-stream" });
}

function resolveURL(path) {
  const prefix = repo.type === "datasets" ? "/datasets" : "";
  return `${prefix}/${encodePath(repo.id)}/resolve/${encodeURIComponent(revision)}/${encodePath(path)}`;
}

// The store address of a file. The resolve route answers HEAD with the
// presigned address in Location, so the token goes only in the header of a
// request to this server and never into an address.
async function storeAddress(path) {
  const res = await request(resolveURL(path), { method: "HEAD", headers: authHeaders() });
  if (!res.ok) throw await failureFor(res, `the file ${path}`);
  const address = res.headers.get("Location");
  if (!address) throw new ApiError(res.status, `The server gave no download address for ${path}.`);
  return address;
}

// Downloads open the store's presigned address: the browser saves the
// file from there without the page reading it (no CORS rule needed).
async function download(path, button) {
  button.disabled = true;
  showMessage("");
  try {
    const address = await storeAddress(path);
    el("a", { href: address, target: "_blank", rel: "noopener noreferrer" }).click();
  } catch (err) {
    showError(err);
  } finally {
    button.disabled = false;
  }
}

// The route of a folder's listing for `kind` ("tree" or "stored").
function folderRoute(kind) {
  return `/api/${repo.type}/${encodePath(repo.id)}/${kind}/${encodeURIComponent(revision)}${treePath ? `/${encodePath(treePath)}` : ""}`;
}

// A tree row, and its file's cell for the bucket mark (null for a folder).
function treeRow(entry) {
  const name = entry.path.split("/").pop();
  const row = el("tr");
  if (entry.type === "directory") {
    row.append(el("td", { colspan: "5" }, el("a", { href: pageLink({ path: entry.path }), class: "dir", text: `${name}/` })));
    return { row, stored: null };
  }
  treeEntries.set(entry.path, entry);
  const size = entry.lfs && typeof entry.lfs.size === "number" ? entry.lfs.size : entry.size;
  const button = el("button", { type: "button", class: "download", text: "Download" });
  button.addEventListener("click", () => download(entry.path, button));
  const stored = el("td", { class: "stored" });
  row.append(
    el("td", { class: "file" }, el("a", { href: pageLink({ path: entry.path, view: "file" }), class: "file-link", text: name })),
    el("td", { class: "size", text: formatSize(size) }),
    el("td", {}, entry.lfs ? el("span", { class: "badge lfs", title: "stored with Git LFS", text: "LFS" }) : ""),
    stored,
    el("td", {}, button),
  );
  return { row, stored };
}

// While copies run, the marks are read again this often.
const COPY_POLL_MS = 3000;

// Marks the folder's files of a mirrored repository: in the bucket, being
// copied, or not copied yet (the first download of a file copies it).
// Asking never starts a copy. The marks are extra: when they cannot be
// had, the tree stays as it is. While a copy runs they are read again, so
// a file turns "in bucket" once its copy lands.
async function showStorage(cells) {
  let pages;
  try {
    pages = await apiGetPages(folderRoute("stored"), `the stored files of ${repo.id}`);
  } catch {
    return;
  }
  const mirrored = pages.length > 0 && pages[0].kind === "mirrored";
  document.getElementById("repo-origin").hidden = !mirrored;
  // Mirrored repositories are read-only here: public, and staying so.
  if (mirrored) document.getElementById("toggle-visibility").hidden = true;
  document.getElementById("stored-heading").textContent = mirrored ? "Bucket" : "";
  const summary = document.getElementById("storage-summary");
  summary.hidden = !mirrored;
  if (!mirrored) return;
  const listed = (member) => pages.flatMap((p) => (Array.isArray(p[member]) ? p[member] : []));
  const stored = new Set(listed("files").map((f) => f && f.path));
  const copying = new Set(listed("copying"));
  let count = 0;
  for (const [path, cell] of cells) {
    let mark = ["upstream", "not copied yet"];
    if (stored.has(path)) {
      mark = ["stored", "in bucket"];
      count += 1;
    } else if (copying.has(path)) {
      mark = ["copying", "copying"];
    }
    cell.replaceChildren(el("span", { class: `badge ${mark[0]}`, text: mark[1] }));
  }
  summary.textContent = `${count} of ${cells.size} files here are in the bucket; the others are copied from the upstream hub on their first download.`;
  if ([...cells.keys()].some((path) => copying.has(path))) setTimeout(() => showStorage(cells), COPY_POLL_MS);
}

// The context a card renders in: links and images relative to the
// README's folder lead to the repository's files at this revision.
function cardContext(folder) {
  return {
    folder,
    fileLink: (path) => pageLink({ path, view: "file" }),
    fileBytes: (path) => fileBlob(path),
  };
}

// Renders a README (its first README_LIMIT bytes) into `box`.
async function renderReadmeInto(box, path) {
  let text = "";
  try {
    text = await (await readFile(repo.type, repo.id, revision, path, `bytes=0-${README_LIMIT - 1}`)).text();
  } catch (err) {
    // An empty README has no first byte to read.
    if (!(err instanceof ApiError && err.status === 416)) throw err;
  }
  const folder = path.includes("/") ? path.slice(0, path.lastIndexOf("/")) : "";
  const { nodes } = renderCard(text, cardContext(folder));
  box.replaceChildren(...nodes);
}

async function showReadme(entries) {
  const section = document.getElementById("readme-section");
  const box = document.getElementById("readme");
  section.hidden = true;
  const readme = entries.find((e) => e.type === "file" && e.path.toLowerCase() === `${treePath ? `${treePath}/` : ""}readme.md`);
  if (!readme) return;
  try {
    await renderReadmeInto(box, readme.path);
  } catch (err) {
    box.replaceChildren(el("p", { class: "hint", text: err instanceof ApiError ? err.message : String(err) }));
  }
  section.hidden = false;
}

// The files of the folder listed last, by path (the viewer's facts).
const treeEntries = new Map();

async function loadTree() {
  document.getElementById("tree-section").hidden = false;
  const body = document.getElementById("tree");
  body.replaceChildren();
  document.getElementById("tree-path").textContent = treePath ? `/${treePath}` : "";
  if (treePath) {
    const parent = treePath.includes("/") ? treePath.slice(0, treePath.lastIndexOf("/")) : "";
    body.append(el("tr", {}, el("td", { colspan: "5" }, el("a", { href: pageLink({ path: parent }), class: "dir", text: "../" }))));
  }
  const list = await apiGetAll(folderRoute("tree"), `the files of ${repo.id} at ${revision}${treePath ? `/${treePath}` : ""}`);
  list.sort((a, b) => (a.type === b.type ? a.path.localeCompare(b.path) : a.type === "directory" ? -1 : 1));
  const cells = new Map();
  for (const entry of list) {
    const { row, stored } = treeRow(entry);
    body.append(row);
    if (stored) cells.set(entry.path, stored);
  }
  if (list.length === 0) body.append(el("tr", {}, el("td", { colspan: "5", class: "hint", text: "no files" })));
  await Promise.all([showStorage(cells), showReadme(list)]);
}

// Commits shown in the history.
const HISTORY_LIMIT = 20;

// The revision's newest commits, each a link to the tree at that commit.
// The history is extra: when it cannot be had, the page shows the rest.
async function loadHistory(limit = HISTORY_LIMIT) {
  const section = document.getElementById("history-section");
  const list = document.getElementById("history");
  list.replaceChildren();
  let commits;
  try {
    commits = await apiGet(
      `/api/${repo.type}/${encodePath(repo.id)}/commits/${encodeURIComponent(revision)}?limit=${limit}`,
      `the history of ${repo.id}`,
    );
  } catch {
    section.hidden = true;
    return;
  }
  if (!Array.isArray(commits)) commits = [];
  document.getElementById("history-revision").textContent = `at ${revision}`;
  for (const commit of commits) {
    if (!commit || typeof commit.id !== "string") continue;
    const authors = Array.isArray(commit.authors) ? commit.authors.map((a) => a && a.user).filter(Boolean) : [];
    const when = typeof commit.date === "string" ? new Date(commit.date) : null;
    list.append(
      el(
        "li",
        { class: "commit" },
        el("a", { href: pageLink({ rev: commit.id, path: "" }), class: "commit-id", text: commit.id.slice(0, 8), title: `${commit.id}: its files` }),
        " ",
        el("a", { href: pageLink({ rev: commit.id, path: "", view: "commit" }), class: "commit-changes", text: "changes" }),
        " ",
        el("span", { class: "commit-title", text: typeof commit.title === "string" ? commit.title : "" }),
        el("span", {
          class: "hint",
          text: `${authors.length ? ` by ${authors.join(", ")}` : ""}${when && !Number.isNaN(when.getTime()) ? `, ${when.toLocaleString()}` : ""}`,
        }),
      ),
    );
  }
  if (list.childElementCount === 0) list.append(el("li", { class: "hint", text: "no commits" }));
  section.hidden = false;
}

async function loadRevisions() {
  const select = document.getElementById("revision");
  select.replaceChildren();
  const refs = await apiGet(`/api/${repo.type}/${encodePath(repo.id)}/refs`, `the repository ${repo.id}`);
  const names = [];
  for (const [kind, list] of [
    ["branch", refs.branches],
    ["tag", refs.tags],
  ])
    for (const ref of Array.isArray(list) ? list : []) if (ref && typeof ref.name === "string") names.push([kind, ref.name]);
  if (!names.some(([, name]) => name === revision)) names.unshift(["revision", revision]);
  // The names the compare form offers.
  document.getElementById("refs").replaceChildren(...names.map(([, name]) => el("option", { value: name })));
  for (const [kind, name] of names) {
    const label = kind === "revision" && /^[0-9a-f]{40}$/i.test(name) ? "commit" : kind;
    const option = el("option", { value: name, text: `${name} (${label})` });
    option.selected = name === revision;
    select.append(option);
  }
}

// Whether the saved token may write at all (its role); the server still
// decides for this repository.
async function tokenMayWrite() {
  if (!savedToken()) return false;
  try {
    const who = await apiGet("/api/whoami-v2", "your token");
    return who?.auth?.accessToken?.role === "write";
  } catch {
    return false;
  }
}

// The repository's visibility, and the button that changes it for a
// write token.
async function loadVisibility() {
  const info = await apiGet(`/api/${repo.type}/${encodePath(repo.id)}`, `the repository ${repo.id}`);
  const isPrivate = info && info.private === true;
  const badge = document.getElementById("repo-visibility");
  badge.textContent = isPrivate ? "private" : "public";
  badge.className = `badge ${isPrivate ? "private" : "public"}`;
  document.getElementById("visibility-line").hidden = false;
  const button = document.getElementById("toggle-visibility");
  button.textContent = isPrivate ? "Make public" : "Make private";
  button.dataset.makePrivate = isPrivate ? "false" : "true";
  const mirrored = !document.getElementById("repo-origin").hidden;
  button.hidden = mirrored || !(await tokenMayWrite());
}

async function changeVisibility(button) {
  const makePrivate = button.dataset.makePrivate === "true";
  button.disabled = true;
  showMessage("");
  try {
    const res = await request(`/api/${repo.type}/${encodePath(repo.id)}/settings`, {
      method: "PUT",
      headers: { ...authHeaders(), "Content-Type": "application/json" },
      body: JSON.stringify({ private: makePrivate }),
    });
    if (!res.ok) throw await failureFor(res, `the repository ${repo.id}`);
    await loadVisibility();
    showMessage(`The repository is ${makePrivate ? "private" : "public"} now.`, "info");
  } catch (err) {
    showError(err);
  } finally {
    button.disabled = false;
  }
}

// Breadcrumbs: the repository, then each folder of `path`, each a link.
function showBreadcrumbs(path, isFile) {
  const nav = document.getElementById("breadcrumbs");
  nav.replaceChildren(el("a", { href: pageLink({ path: "" }), text: repo.id }));
  const parts = path ? path.split("/") : [];
  parts.forEach((part, i) => {
    nav.append(el("span", { class: "sep", text: " / " }));
    const last = i === parts.length - 1;
    if (last && isFile) nav.append(el("span", { class: "current", text: part }));
    else nav.append(el("a", { href: pageLink({ path: parts.slice(0, i + 1).join("/") }), text: part }));
  });
}

function showTabs() {
  document.getElementById("tab-files").href = pageLink({ path: "" });
  document.getElementById("tab-history").href = pageLink({ path: "", view: "history" });
  document.getElementById("tab-compare").href = pageLink({ path: "", view: "compare" });
  document.getElementById("tab-discussions").href = pageLink({ path: "", view: "discussions" });
  const current = { file: "files", "": "files", history: "history", commit: "history", compare: "compare", discussions: "discussions", discussion: "discussions", "new-discussion": "discussions" }[view] || "files";
  for (const name of ["files", "history", "compare", "discussions"])
    document.getElementById(`tab-${name}`).classList.toggle("active", name === current);
}

async function load() {
  showMessage("");
  document.getElementById("tree").replaceChildren();
  document.getElementById("visibility-line").hidden = true;
  showTabs();
  try {
    await loadRevisions();
    const shown = [loadVisibility()];
    if (view === "file") {
      showBreadcrumbs(treePath, true);
      shown.push(showFile(treePath));
    } else if (view === "history") {
      shown.push(loadHistory(100));
    } else if (view === "commit") {
      shown.push(showCommit(revision));
    } else if (view === "compare") {
      shown.push(showCompare(params.get("base") || "", params.get("head") || ""));
    } else if (DISCUSSION_VIEWS.includes(view)) {
      document.getElementById("revision-form").hidden = true;
      shown.push(showDiscussionView(view));
    } else {
      showBreadcrumbs(treePath, false);
      shown.push(loadTree(), loadHistory(), showWriteTools());
    }
    await Promise.all(shown);
  } catch (err) {
    showError(err);
  }
}

document.addEventListener("DOMContentLoaded", () => {
  document.getElementById("repo-kind").textContent = repo.type === "datasets" ? "dataset" : "model";
  document.getElementById("repo-id").textContent = repo.id;
  document.title = `Tessary: ${repo.id}`;
  const toggle = document.getElementById("toggle-visibility");
  toggle.addEventListener("click", () => changeVisibility(toggle));
  document.getElementById("revision").addEventListener("change", (event) => {
    location.href = pageLink({ rev: event.target.value, path: view === "file" ? treePath : "", view: view === "file" || view === "history" ? view : "" });
  });
  setUpWriteTools();
  setUpTokenForm(load);
  if (!repo.id) return showMessage("No repository named in the address.");
  load();
});
