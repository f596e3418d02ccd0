// A commit's changes and the changes between two revisions, worked out
// here from the two revisions' file lists (recursive trees: path, git blob
// id, size, LFS sha256) and, for small text files, their bytes: the files
// added, removed and changed, a line diff of each changed text file up to
// DIFF_LIMIT, the sizes and sha256 of the others.
"use strict";

// Files up to this size get a line diff.
const DIFF_LIMIT = 256 * 1024;
// A line diff compares at most this many line pairs (else it is left out).
const DIFF_CELLS = 4_000_000;
// Lines of context around each change.
const DIFF_CONTEXT = 3;

// Every file of a revision, by path.
async function filesAt(rev) {
  const list = await apiGetAll(
    `/api/${repo.type}/${encodePath(repo.id)}/tree/${encodeURIComponent(rev)}?recursive=true`,
    `the files of ${repo.id} at ${rev}`,
    1000,
  );
  return new Map(list.filter((e) => e && e.type === "file").map((e) => [e.path, e]));
}

const sizeOf = (e) => (e.lfs && typeof e.lfs.size === "number" ? e.lfs.size : e.size);
const contentId = (e) => (e.lfs ? `sha256:${e.lfs.oid}` : `git:${e.oid}`);

function compareFiles(before, after) {
  const changes = [];
  for (const [path, entry] of after) {
    const old = before.get(path);
    if (!old) changes.push({ kind: "added", path, after: entry });
    else if (contentId(old) !== contentId(entry)) changes.push({ kind: "changed", path, before: old, after: entry });
  }
  for (const [path, entry] of before) if (!after.has(path)) changes.push({ kind: "removed", path, before: entry });
  return changes.sort((a, b) => a.path.localeCompare(b.path));
}

// The edit script between two line lists (longest common subsequence):
// [op, line] with op " ", "-" or "+"; null when too large to work out.
function lineDiff(a, b) {
  let start = 0;
  while (start < a.length && start < b.length && a[start] === b[start]) start += 1;
  let endA = a.length;
  let endB = b.length;
  while (endA > start && endB > start && a[endA - 1] === b[endB - 1]) {
    endA -= 1;
    endB -= 1;
  }
  const n = endA - start;
  const m = endB - start;
  if (n * m > DIFF_CELLS) return null;
  const lcs = new Uint32Array((n + 1) * (m + 1));
  for (let i = n - 1; i >= 0; i -= 1)
    for (let j = m - 1; j >= 0; j -= 1)
      lcs[i * (m + 1) + j] = a[start + i] === b[start + j] ? lcs[(i + 1) * (m + 1) + j + 1] + 1 : Math.max(lcs[(i + 1) * (m + 1) + j], lcs[i * (m + 1) + j + 1]);
  const out = a.slice(0, start).map((line) => [" ", line]);
  let i = 0;
  let j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[start + i] === b[start + j]) {
      out.push([" ", a[start + i]]);
      i += 1;
      j += 1;
    } else if (i < n && (j === m || lcs[(i + 1) * (m + 1) + j] >= lcs[i * (m + 1) + j + 1])) {
      // Removed lines before the added ones that replace them.
      out.push(["-", a[start + i]]);
      i += 1;
    } else {
      out.push(["+", b[start + j]]);
      j += 1;
    }
  }
  for (const line of a.slice(endA)) out.push([" ", line]);
  return out;
}

const splitLines = (text) => (text === "" ? [] : text.replace(/\n$/, "").split("\n"));

// The diff as a table: changed lines with DIFF_CONTEXT lines around them,
// each with its line numbers before and after.
function diffTable(script) {
  const table = el("table", { class: "diff" });
  const body = el("tbody");
  let oldNo = 0;
  let newNo = 0;
  const numbered = script.map(([op, line]) => {
    if (op !== "+") oldNo += 1;
    if (op !== "-") newNo += 1;
    return { op, line, oldNo: op === "+" ? "" : oldNo, newNo: op === "-" ? "" : newNo };
  });
  const keep = numbered.map(() => false);
  numbered.forEach((row, i) => {
    if (row.op === " ") return;
    for (let k = Math.max(0, i - DIFF_CONTEXT); k <= Math.min(numbered.length - 1, i + DIFF_CONTEXT); k += 1) keep[k] = true;
  });
  let skipped = false;
  numbered.forEach((row, i) => {
    if (!keep[i]) {
      skipped = true;
      return;
    }
    if (skipped) body.append(el("tr", { class: "gap" }, el("td", { colspan: "4", text: "⋯" })));
    skipped = false;
    const cls = row.op === "+" ? "add" : row.op === "-" ? "del" : "same";
    body.append(el("tr", { class: cls }, el("td", { class: "ln", text: String(row.oldNo) }), el("td", { class: "ln", text: String(row.newNo) }), el("td", { class: "op", text: row.op }), el("td", { class: "src", text: row.line })));
  });
  table.append(body);
  return table;
}

async function textAt(rev, path) {
  const res = await readFile(repo.type, repo.id, rev, path);
  const bytes = new Uint8Array(await res.arrayBuffer());
  if (bytes.includes(0)) return null;
  return new TextDecoder("utf-8").decode(bytes);
}

function entryFacts(entry) {
  const parts = [formatSize(sizeOf(entry))];
  if (entry.lfs) parts.push(`sha256 ${entry.lfs.oid}`);
  else parts.push(`git ${entry.oid}`);
  return parts.join(", ");
}

// One changed file: its name and kind, then its diff or its facts.
async function changeBlock(change, baseRev, headRev) {
  const block = el("div", { class: `change ${change.kind}`, "data-path": change.path });
  const link = change.kind === "removed" ? el("span", { text: change.path }) : el("a", { href: pageLink({ rev: headRev, path: change.path, view: "file" }), text: change.path });
  block.append(el("h3", {}, el("span", { class: `badge ${change.kind}`, text: change.kind }), " ", link));
  if (change.before) block.append(el("p", { class: "hint before", text: `before: ${entryFacts(change.before)}` }));
  if (change.after) block.append(el("p", { class: "hint after", text: `after: ${entryFacts(change.after)}` }));
  const small = (e) => !e || (!e.lfs && sizeOf(e) <= DIFF_LIMIT);
  const texty = fileKind(change.path) === "text" || fileKind(change.path) === "markdown";
  if (!texty || !small(change.before) || !small(change.after)) return block;
  try {
    const [oldText, newText] = await Promise.all([
      change.before ? textAt(baseRev, change.path) : "",
      change.after ? textAt(headRev, change.path) : "",
    ]);
    if (oldText === null || newText === null) return block;
    const script = lineDiff(splitLines(oldText), splitLines(newText));
    block.append(script ? diffTable(script) : el("p", { class: "hint", text: "Too many lines for a line diff." }));
  } catch (err) {
    block.append(el("p", { class: "hint", text: `No diff: ${err.message}` }));
  }
  return block;
}

async function showChanges(baseRev, headRev, summary) {
  const box = document.getElementById("changes");
  box.replaceChildren(el("p", { class: "hint", text: "Comparing…" }));
  const [before, after] = await Promise.all([baseRev ? filesAt(baseRev) : new Map(), filesAt(headRev)]);
  const changes = compareFiles(before, after);
  const counts = ["added", "changed", "removed"].map((k) => `${changes.filter((c) => c.kind === k).length} ${k}`);
  document.getElementById("compare-summary").textContent = `${summary}: ${counts.join(", ")}.`;
  const blocks = await Promise.all(changes.map((c) => changeBlock(c, baseRev, headRev)));
  box.replaceChildren(...blocks);
  if (blocks.length === 0) box.append(el("p", { class: "hint", text: "No file differs." }));
}

// A commit's page: its title, and its changes against its parent (the
// commit after it in its history; a first commit adds every file).
async function showCommit(commitId) {
  document.getElementById("compare-section").hidden = false;
  document.getElementById("compare-form").hidden = true;
  const list = await apiGet(`/api/${repo.type}/${encodePath(repo.id)}/commits/${encodeURIComponent(commitId)}?limit=2`, `the commit ${commitId}`);
  const [commit, parent] = Array.isArray(list) ? list : [];
  if (!commit) throw new ApiError(404, `Not found (404): the commit ${commitId}.`);
  const title = document.getElementById("compare-title");
  title.replaceChildren(el("span", { class: "commit-title", text: commit.title || "" }), " ", el("code", { class: "commit-id", text: commit.id }));
  const authors = Array.isArray(commit.authors) ? commit.authors.map((a) => a && a.user).filter(Boolean) : [];
  const when = typeof commit.date === "string" ? new Date(commit.date) : null;
  const byline = document.getElementById("commit-byline");
  byline.textContent = [authors.length ? `by ${authors.join(", ")}` : "", when && !Number.isNaN(when.getTime()) ? when.toLocaleString() : ""].filter(Boolean).join(", ");
  byline.hidden = !byline.textContent;
  const message = typeof commit.message === "string" ? commit.message.trim() : "";
  const body = document.getElementById("commit-message");
  body.textContent = message && message !== commit.title ? message : "";
  body.hidden = !body.textContent;
  await showChanges(parent ? parent.id : "", commit.id, parent ? `Against its parent ${parent.id.slice(0, 8)}` : "The first commit");
}

// Two revisions (branches, tags or commits) side by side.
async function showCompare(base, head) {
  document.getElementById("compare-section").hidden = false;
  const baseInput = document.getElementById("compare-base");
  const headInput = document.getElementById("compare-head");
  baseInput.value = base;
  headInput.value = head || revision;
  document.getElementById("compare-form").addEventListener("submit", (event) => {
    event.preventDefault();
    location.href = pageLink({ view: "compare", path: "", base: baseInput.value.trim(), head: headInput.value.trim() });
  });
  if (!base) return;
  await showChanges(base, head || revision, `From ${base} to ${head || revision}`);
}
