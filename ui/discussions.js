// A repository's discussions and pull requests, through the Hub's routes
// (/api/{type}/{id}/discussions...): the list with its status and kind
// filters, one discussion's conversation (comments as Markdown rendered and
// sanitised as cards are, status and title changes, a pull request's
// commits and its merge), a pull request's files changed (from the details'
// `diff`: lines of small text files, sizes and sha256 of LFS files), and
// for a caller with a token a comment box, the title, close and reopen,
// merge, and new discussions. The server decides who may do what; when it
// refuses, the page shows its reason. The page's own address says which:
//   repo.html?type=models&id=owner/name&view=discussions[&status=open&kind=all&p=0]
//   repo.html?type=models&id=owner/name&view=discussion&num=N
//   repo.html?type=models&id=owner/name&view=new-discussion
"use strict";

const DISCUSSION_VIEWS = ["discussions", "discussion", "new-discussion"];

const discussionsApi = () => `/api/${repo.type}/${encodePath(repo.id)}/discussions`;

// The page's address for a discussion view.
function discussionLink(viewName, extra = {}) {
  const next = new URLSearchParams({ type: repo.type, id: repo.id, view: viewName });
  for (const [name, value] of Object.entries(extra)) if (value !== "" && value !== undefined) next.set(name, String(value));
  return `repo.html?${next}`;
}

// POST of a JSON body to a discussion route; the parsed answer, or an
// ApiError with the server's reason.
async function discussionPost(path, body, what) {
  const res = await request(`${discussionsApi()}${path}`, {
    method: "POST",
    headers: { ...authHeaders(), "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  if (!res.ok) throw await failureFor(res, what);
  return res.json();
}

// Who the saved token is ({name, write}); null without a token or when the
// server does not say.
async function caller() {
  if (!savedToken()) return null;
  try {
    const who = await apiGet("/api/whoami-v2", "your token");
    return { name: typeof who?.name === "string" ? who.name : "", write: who?.auth?.accessToken?.role === "write" };
  } catch {
    return null;
  }
}

const authorName = (user) => (user && typeof user.name === "string" && user.name ? user.name : "someone");

function when(text) {
  const date = typeof text === "string" ? new Date(text) : null;
  return date && !Number.isNaN(date.getTime()) ? date.toLocaleString() : "";
}

function statusBadge(status) {
  const known = ["open", "closed", "merged", "draft"].includes(status) ? status : "unknown";
  return el("span", { class: `badge status-${known}`, text: String(status || "unknown") });
}

// --- the list ---

async function showDiscussionList() {
  document.getElementById("discussions-section").hidden = false;
  const status = params.get("status") || "open";
  const kind = params.get("kind") || "all";
  const page = Math.max(0, Number.parseInt(params.get("p") || "0", 10) || 0);
  document.getElementById("filter-status").value = status;
  document.getElementById("filter-kind").value = kind;
  document.getElementById("new-discussion-link").href = discussionLink("new-discussion");
  document.getElementById("new-discussion-link").hidden = !savedToken();
  const list = document.getElementById("discussions");
  list.replaceChildren();
  const query = new URLSearchParams({ status, type: kind, p: String(page) });
  const answer = await apiGet(`${discussionsApi()}?${query}`, `the discussions of ${repo.id}`);
  const items = Array.isArray(answer?.discussions) ? answer.discussions : [];
  for (const d of items) {
    if (!d || typeof d.num !== "number") continue;
    const comments = typeof d.numComments === "number" ? d.numComments : 0;
    list.append(
      el(
        "li",
        { class: "discussion", "data-num": String(d.num) },
        statusBadge(d.status),
        " ",
        d.isPullRequest ? el("span", { class: "badge pr", text: "pull request" }) : el("span", { class: "badge discussion-kind", text: "discussion" }),
        " ",
        el("a", { href: discussionLink("discussion", { num: d.num }), class: "discussion-title", text: typeof d.title === "string" ? d.title : "" }),
        el("span", { class: "hint", text: ` #${d.num} by ${authorName(d.author)}${when(d.createdAt) ? `, ${when(d.createdAt)}` : ""}, ${comments} comment${comments === 1 ? "" : "s"}` }),
      ),
    );
  }
  if (list.childElementCount === 0) list.append(el("li", { class: "hint", text: "none" }));
  const count = typeof answer?.count === "number" ? answer.count : items.length;
  const start = typeof answer?.start === "number" ? answer.start : 0;
  document.getElementById("discussions-count").textContent = `${count} shown by these filters`;
  const pager = document.getElementById("discussions-pager");
  pager.replaceChildren();
  const at = (p) => discussionLink("discussions", { status, kind, p });
  if (page > 0) pager.append(el("a", { href: at(page - 1), text: "Newer" }));
  if (start + items.length < count) pager.append(el("a", { href: at(page + 1), text: "Older" }));
}

// --- one discussion ---

// The context comments render in: links and images relative to the
// repository lead to its files on main.
function commentContext() {
  return {
    folder: "",
    fileLink: (path) => pageLink({ rev: "main", path, view: "file" }),
    fileBytes: (path) => fileBlob(path, "main"),
  };
}

function eventItem(e) {
  const who = authorName(e.author);
  const date = when(e.createdAt);
  const data = e.data && typeof e.data === "object" ? e.data : {};
  const head = (text) => el("p", { class: "event-head" }, el("strong", { text: who }), el("span", { class: "hint", text: ` ${text}${date ? `, ${date}` : ""}` }));
  if (e.type === "comment") {
    const item = el("li", { class: "event comment", "data-id": String(e.id || "") });
    const edited = data.edited === true ? " (edited)" : "";
    item.append(head(`commented${edited}`));
    if (data.hidden === true) {
      item.append(el("p", { class: "hint hidden-comment", text: "This comment has been hidden." }));
    } else {
      const raw = typeof data.latest?.raw === "string" ? data.latest.raw : "";
      const box = el("div", { class: "card comment-body" });
      box.append(renderMarkdown(raw, commentContext()));
      item.append(box);
    }
    return item;
  }
  if (e.type === "status-change") {
    const status = String(data.status || "");
    const text = status === "merged" ? "merged this pull request" : status === "closed" ? "closed this" : status === "open" ? "reopened this" : `set the status to ${status}`;
    return el("li", { class: `event status-change status-${status}` }, head(text));
  }
  if (e.type === "title-change") {
    return el("li", { class: "event title-change" }, head(`changed the title from “${String(data.from || "")}” to “${String(data.to || "")}”`));
  }
  if (e.type === "commit") {
    const oid = typeof data.oid === "string" ? data.oid : "";
    const item = el("li", { class: "event commit" }, head("added a commit"));
    item.append(
      el(
        "p",
        { class: "event-commit" },
        el("a", { href: pageLink({ rev: oid, path: "", view: "commit" }), class: "commit-id", text: oid.slice(0, 8) }),
        el("span", { class: "commit-title", text: typeof data.subject === "string" ? data.subject : "" }),
      ),
    );
    return item;
  }
  return el("li", { class: "event" }, head(String(e.type || "changed something")));
}

// A `git diff` answer cut into its files: path, kind, hunks' lines.
function parseDiff(text) {
  const files = [];
  let file = null;
  let oldNo = 0;
  let newNo = 0;
  for (const line of text.split("\n")) {
    const start = /^diff --git a\/(.*) b\/(.*)$/.exec(line);
    if (start) {
      file = { path: start[2], kind: "changed", lines: [], binary: false, shown: false };
      files.push(file);
      continue;
    }
    if (!file) continue;
    if (!file.shown) {
      if (line.startsWith("new file mode")) file.kind = "added";
      else if (line.startsWith("deleted file mode")) file.kind = "removed";
      else if (line.startsWith("Binary files ")) file.binary = true;
      else if (line.startsWith("+++ ")) file.shown = true;
      continue;
    }
    const hunk = /^@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@/.exec(line);
    if (hunk) {
      oldNo = Number(hunk[1]);
      newNo = Number(hunk[2]);
      file.lines.push({ op: "@", line });
    } else if (line.startsWith("+")) {
      file.lines.push({ op: "+", line: line.slice(1), oldNo: "", newNo: newNo++ });
    } else if (line.startsWith("-")) {
      file.lines.push({ op: "-", line: line.slice(1), oldNo: oldNo++, newNo: "" });
    } else if (line.startsWith(" ")) {
      file.lines.push({ op: " ", line: line.slice(1), oldNo: oldNo++, newNo: newNo++ });
    }
  }
  return files;
}

// The sha256 and size of an LFS pointer's lines ("+" or "-" of them).
function lfsSide(lines, op) {
  const mine = lines.filter((l) => l.op === op || l.op === " ").map((l) => l.line);
  if (!mine.some((l) => l.startsWith("version https://git-lfs.github.com/spec/"))) return null;
  const oid = mine.map((l) => /^oid sha256:([0-9a-f]{64})$/.exec(l)).find(Boolean);
  const size = mine.map((l) => /^size (\d+)$/.exec(l)).find(Boolean);
  return oid && size ? { sha256: oid[1], size: Number(size[1]) } : null;
}

function diffFileBlock(file, headRef) {
  const block = el("div", { class: `change ${file.kind}`, "data-path": file.path });
  const link = file.kind === "removed" ? el("span", { text: file.path }) : el("a", { href: pageLink({ rev: headRef, path: file.path, view: "file" }), text: file.path });
  block.append(el("h3", {}, el("span", { class: `badge ${file.kind}`, text: file.kind }), " ", link));
  const before = file.kind === "added" ? null : lfsSide(file.lines, "-");
  const after = file.kind === "removed" ? null : lfsSide(file.lines, "+");
  if (before || after) {
    block.append(el("span", { class: "badge lfs", text: "LFS" }));
    if (before) block.append(el("p", { class: "hint before", text: `before: ${formatSize(before.size)}, sha256 ${before.sha256}` }));
    if (after) block.append(el("p", { class: "hint after", text: `after: ${formatSize(after.size)}, sha256 ${after.sha256}` }));
    return block;
  }
  if (file.binary || !file.shown) {
    block.append(el("p", { class: "hint", text: file.binary ? "Binary file: no lines shown." : "Too large for a line diff." }));
    return block;
  }
  const body = el("tbody");
  for (const row of file.lines) {
    if (row.op === "@") {
      body.append(el("tr", { class: "gap" }, el("td", { colspan: "4", text: row.line })));
      continue;
    }
    const cls = row.op === "+" ? "add" : row.op === "-" ? "del" : "same";
    body.append(el("tr", { class: cls }, el("td", { class: "ln", text: String(row.oldNo) }), el("td", { class: "ln", text: String(row.newNo) }), el("td", { class: "op", text: row.op }), el("td", { class: "src", text: row.line })));
  }
  block.append(el("table", { class: "diff" }, body));
  return block;
}

function showFilesChanged(details) {
  const section = document.getElementById("pr-files-section");
  section.hidden = !details.isPullRequest;
  if (!details.isPullRequest) return;
  const files = parseDiff(typeof details.diff === "string" ? details.diff : "");
  const counts = ["added", "changed", "removed"].map((k) => `${files.filter((f) => f.kind === k).length} ${k}`);
  document.getElementById("pr-files-summary").textContent = `(${counts.join(", ")})`;
  const box = document.getElementById("pr-files");
  const headRef = `refs/pr/${details.num}`;
  box.replaceChildren(...files.map((f) => diffFileBlock(f, headRef)));
  if (files.length === 0) box.append(el("p", { class: "hint", text: "No file differs." }));
}

// The discussion shown, and who looks at it.
let shownDiscussion = null;
let shownCaller = null;

async function showDiscussion() {
  const num = Number.parseInt(params.get("num") || "", 10);
  if (!(num > 0)) throw new ApiError(404, "No discussion named in the address.");
  document.getElementById("discussion-section").hidden = false;
  const [details, who] = await Promise.all([apiGet(`${discussionsApi()}/${num}?diff=1`, `discussion #${num} of ${repo.id}`), caller()]);
  shownDiscussion = details;
  shownCaller = who;
  const status = String(details.status || "");
  const badge = statusBadge(status);
  Object.assign(document.getElementById("discussion-status"), { className: badge.className, textContent: badge.textContent });
  document.getElementById("discussion-title").textContent = typeof details.title === "string" ? details.title : "";
  document.getElementById("discussion-num").textContent = `#${details.num}`;
  document.title = `Tessary: ${repo.id} #${details.num}`;
  const merged = details.changes?.mergeCommitId;
  const target = typeof details.changes?.base === "string" ? details.changes.base.replace(/^refs\/heads\//, "") : "";
  const byline = [
    `${details.isPullRequest ? "Pull request" : "Discussion"} opened by ${authorName(details.author)}${when(details.createdAt) ? `, ${when(details.createdAt)}` : ""}`,
    details.isPullRequest ? `from refs/pr/${details.num} onto ${target || "main"}` : "",
  ].filter(Boolean).join(" ");
  const line = document.getElementById("discussion-byline");
  line.replaceChildren(byline);
  if (typeof merged === "string" && merged)
    line.append(", merged as ", el("a", { href: pageLink({ rev: merged, path: "", view: "commit" }), class: "commit-id merge-commit", text: merged.slice(0, 8) }));
  const conflicts = Array.isArray(details.filesWithConflicts) ? details.filesWithConflicts.filter((p) => typeof p === "string") : [];
  const conflictBox = document.getElementById("discussion-conflicts");
  conflictBox.hidden = !(status === "open" && conflicts.length);
  conflictBox.textContent = `These files changed on ${target || "main"} too: ${conflicts.join(", ")}.`;

  const events = document.getElementById("events");
  events.replaceChildren(...(Array.isArray(details.events) ? details.events : []).filter((e) => e && typeof e === "object").map(eventItem));
  if (events.childElementCount === 0) events.append(el("li", { class: "hint", text: "No comments yet." }));
  showFilesChanged(details);

  // The tools: the server decides; these are the ones it may allow.
  const mine = who && who.name && details.author?.name === who.name;
  const mayChange = Boolean(who && (who.write || mine));
  const merge = document.getElementById("merge-button");
  merge.hidden = !(details.isPullRequest && status === "open" && who && who.write);
  const toggle = document.getElementById("status-button");
  toggle.hidden = !(mayChange && status !== "merged");
  toggle.textContent = status === "open" ? "Close" : "Reopen";
  document.getElementById("rename-button").hidden = !mayChange;
  document.getElementById("comment-form").hidden = !who;
  document.getElementById("comment-hint").hidden = Boolean(who);
}

async function runAction(button, work, done) {
  if (button) button.disabled = true;
  showMessage("");
  try {
    await work();
    await showDiscussion();
    if (done) showMessage(done, "info");
  } catch (err) {
    showError(err);
  } finally {
    if (button) button.disabled = false;
  }
}

function setUpDiscussionTools() {
  const num = () => shownDiscussion?.num;
  document.getElementById("merge-button").addEventListener("click", (event) =>
    runAction(event.target, () => discussionPost(`/${num()}/merge`, {}, `pull request #${num()}`), "Merged."),
  );
  document.getElementById("status-button").addEventListener("click", (event) => {
    const status = shownDiscussion?.status === "open" ? "closed" : "open";
    runAction(event.target, () => discussionPost(`/${num()}/status`, { status }, `discussion #${num()}`), status === "closed" ? "Closed." : "Reopened.");
  });
  const titleForm = document.getElementById("title-form");
  document.getElementById("rename-button").addEventListener("click", () => {
    titleForm.hidden = !titleForm.hidden;
    document.getElementById("title-input").value = shownDiscussion?.title || "";
  });
  titleForm.addEventListener("submit", (event) => {
    event.preventDefault();
    const title = document.getElementById("title-input").value.trim();
    runAction(titleForm.querySelector("button"), async () => {
      await discussionPost(`/${num()}/title`, { title }, `discussion #${num()}`);
      titleForm.hidden = true;
    });
  });
  const commentForm = document.getElementById("comment-form");
  commentForm.addEventListener("submit", (event) => {
    event.preventDefault();
    const box = document.getElementById("comment-text");
    runAction(commentForm.querySelector("button"), async () => {
      await discussionPost(`/${num()}/comment`, { comment: box.value }, `discussion #${num()}`);
      box.value = "";
    });
  });
  for (const id of ["filter-status", "filter-kind"])
    document.getElementById(id).addEventListener("change", () => {
      location.href = discussionLink("discussions", { status: document.getElementById("filter-status").value, kind: document.getElementById("filter-kind").value });
    });
  const newForm = document.getElementById("new-discussion-form");
  newForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    const button = newForm.querySelector("button");
    button.disabled = true;
    showMessage("");
    try {
      const made = await discussionPost(
        "",
        {
          title: document.getElementById("new-title").value.trim(),
          description: document.getElementById("new-description").value,
          pullRequest: document.getElementById("new-pull-request").checked,
        },
        `the repository ${repo.id}`,
      );
      location.href = discussionLink("discussion", { num: made.num });
    } catch (err) {
      showError(err);
    } finally {
      button.disabled = false;
    }
  });
}

async function showDiscussionView(name) {
  for (const id of ["discussions-section", "discussion-section", "new-discussion-section"]) document.getElementById(id).hidden = true;
  if (name === "discussions") return showDiscussionList();
  if (name === "discussion") return showDiscussion();
  document.getElementById("new-discussion-section").hidden = false;
  if (!savedToken()) showMessage("Paste a token above to open a discussion.", "info");
}

document.addEventListener("DOMContentLoaded", setUpDiscussionTools);
