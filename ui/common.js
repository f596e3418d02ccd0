// Shared by the pages: the token kept for this browser tab, calls to the
// API with it, and the error messages for what can go wrong.
"use strict";

const TOKEN_KEY = "tessary-token";

// The token lives in sessionStorage: it ends with the tab and never appears
// in a URL.
function savedToken() {
  return sessionStorage.getItem(TOKEN_KEY) || "";
}

function saveToken(token) {
  if (token) sessionStorage.setItem(TOKEN_KEY, token);
  else sessionStorage.removeItem(TOKEN_KEY);
}

// Builds an element; text is always set as text, never parsed as HTML.
function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (name === "text") node.textContent = value;
    else if (name === "class") node.className = value;
    else if (name.startsWith("on")) node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value);
  }
  for (const child of children) node.append(child);
  return node;
}

// A failed call with a message meant for the user.
class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// The message of an error answer: the server's "error" field or the Hub's
// X-Error-Message header, else the status text.
async function serverMessage(res) {
  const header = res.headers.get("X-Error-Message");
  if (header) return header;
  try {
    const body = await res.json();
    if (body && typeof body.error === "string") return body.error;
  } catch {
    // Not JSON.
  }
  return res.statusText || "";
}

async function failureFor(res, what) {
  const detail = await serverMessage(res);
  if (res.status === 401 && !savedToken())
    return new ApiError(401, "This server needs a token to read (401 Unauthorized): paste your access token above.");
  if (res.status === 401)
    return new ApiError(401, "The server refused the token (401 Unauthorized). Paste a valid token above.");
  if (res.status === 403) return new ApiError(403, `Not allowed with this token (403)${detail ? `: ${detail}` : ""}.`);
  if (res.status === 404) return new ApiError(404, `Not found (404): ${what}.`);
  return new ApiError(res.status, `The server answered ${res.status}${detail ? `: ${detail}` : ""}.`);
}

// The Authorization header of the saved token; none without one (servers
// with anonymous reads on answer public repositories then).
function authHeaders() {
  const token = savedToken();
  return token ? { Authorization: `Bearer ${token}` } : {};
}

// fetch() that turns a network failure into a readable error.
async function request(url, init) {
  try {
    return await fetch(url, init);
  } catch {
    throw new ApiError(0, "The server cannot be reached. Check that it is running and try again.");
  }
}

// GET of an API route with the saved token (without one when none is
// saved); resolves to the parsed JSON.
async function apiGet(path, what) {
  const res = await request(path, { headers: authHeaders() });
  if (!res.ok) throw await failureFor(res, what);
  return res.json();
}

// The address of the next page from a Link header, as a path on this
// server (the header's URL is built from the server's configured endpoint,
// which need not be the origin the page was loaded from); "" when none.
function nextPagePath(res) {
  const link = res.headers.get("Link") || "";
  const match = /<([^>]*)>\s*;\s*rel="?next"?/.exec(link);
  if (!match) return "";
  try {
    const url = new URL(match[1], location.href);
    return url.pathname + url.search;
  } catch {
    return "";
  }
}

// GET of a paged route: the parsed body of every page, up to maxPages.
async function apiGetPages(path, what, maxPages = 100) {
  const pages = [];
  let next = path;
  for (let page = 0; next && page < maxPages; page += 1) {
    const res = await request(next, { headers: authHeaders() });
    if (!res.ok) throw await failureFor(res, what);
    pages.push(await res.json());
    next = nextPagePath(res);
  }
  return pages;
}

// GET of a paged list route: the items of every page.
async function apiGetAll(path, what, maxPages = 100) {
  const pages = await apiGetPages(path, what, maxPages);
  return pages.flatMap((body) => (Array.isArray(body) ? body : []));
}

// Shows a message in the page's message box (kind "error" or "info"); an
// empty text hides it.
function showMessage(text, kind = "error") {
  const box = document.getElementById("message");
  box.textContent = text;
  box.className = text ? `message ${kind}` : "message";
  box.hidden = !text;
}

function showError(err) {
  showMessage(err instanceof ApiError ? err.message : `Something went wrong: ${err.message}`);
}

// "1.5 MB" for a byte count.
function formatSize(bytes) {
  if (typeof bytes !== "number") return "";
  const units = ["B", "kB", "MB", "GB", "TB"];
  let n = bytes;
  let unit = 0;
  while (n >= 1000 && unit < units.length - 1) {
    n /= 1000;
    unit += 1;
  }
  return unit === 0 ? `${n} B` : `${n.toFixed(1)} ${units[unit]}`;
}

// Encodes each segment of a repository id or file path, keeping the "/".
function encodePath(path) {
  return path.split("/").map(encodeURIComponent).join("/");
}

// Wires the token form of a browsing page; onChange runs after the token
// was set or forgotten.
function setUpTokenForm(onChange) {
  const form = document.getElementById("token-form");
  const input = document.getElementById("token");
  const state = document.getElementById("token-state");
  const refresh = () => {
    state.textContent = savedToken() ? "A token is set for this tab." : "No token set.";
  };
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    saveToken(input.value.trim());
    input.value = "";
    refresh();
    onChange();
  });
  document.getElementById("forget-token").addEventListener("click", () => {
    saveToken("");
    refresh();
    onChange();
  });
  refresh();
}

// The page's own route to a file's bytes (same origin, the token in the
// header): /ui/files/{type}/{id}/resolve/{revision}/{path}.
function pageFileURL(type, id, revision, path) {
  return `/ui/files/${type}/${encodePath(id)}/resolve/${encodeURIComponent(revision)}/${encodePath(path)}`;
}

// A file's bytes (or the range "bytes=A-B") as a Response; an ApiError
// with the server's reason when it refuses.
async function readFile(type, id, revision, path, range = "") {
  const headers = authHeaders();
  if (range) headers.Range = range;
  const res = await request(pageFileURL(type, id, revision, path), { headers });
  if (!res.ok) throw await failureFor(res, `the file ${path}`);
  return res;
}

// Copies text to the clipboard and says so.
async function copyText(text, what = "Copied") {
  try {
    await navigator.clipboard.writeText(text);
    showMessage(`${what} to the clipboard.`, "info");
  } catch {
    showMessage("The browser did not allow copying; select the text instead.");
  }
}
