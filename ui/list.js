// The repository list: models and datasets apart, each searched (a part of
// the id), sorted (by last change or by name) and paged as the server
// pages them (the Link header's cursor); each entry with its tags and the
// first paragraph of its card. A write token also creates repositories
// here (POST /api/repos/create, as the clients do).
"use strict";

// Entries on one page of a list (the address's "limit" may ask for fewer
// or more, up to 100).
const PAGE_SIZE = Math.min(100, Math.max(1, Number(new URLSearchParams(location.search).get("limit")) || 20));
// A card is read up to this many bytes for its summary.
const SUMMARY_BYTES = 16 * 1024;

// Each list's pages: the address of each page shown so far (a stack, for
// going back) and of the next one.
const lists = {
  models: { pages: [], next: "" },
  datasets: { pages: [], next: "" },
};

function listQuery() {
  const search = document.getElementById("search").value.trim();
  const sort = document.getElementById("sort").value;
  const query = new URLSearchParams({ limit: String(PAGE_SIZE) });
  if (search) query.set("search", search);
  if (sort === "name") query.set("sort", "id");
  else {
    query.set("sort", "lastModified");
    query.set("direction", "-1");
  }
  return query;
}

// The first paragraph of an entry's card, filled in when it is read; the
// entry stays as it is when there is no card.
async function fillSummary(type, info, target) {
  try {
    const res = await readFile(type, info.id, "main", "README.md", `bytes=0-${SUMMARY_BYTES - 1}`);
    target.textContent = cardSummary(await res.text());
  } catch {
    // No card, or none readable: no summary.
  }
}

function repoLink(type, info) {
  const params = new URLSearchParams({ type, id: info.id });
  const item = el("li", { "data-id": info.id }, el("a", { href: `repo.html?${params}`, text: info.id }));
  if (info.private) item.append(" ", el("span", { class: "badge private", text: "private" }));
  if (info.lastModified) {
    const when = new Date(info.lastModified);
    item.append(" ", el("span", { class: "hint", text: `updated ${Number.isNaN(when.getTime()) ? info.lastModified : when.toLocaleString()}` }));
  }
  const summary = el("span", { class: "summary" });
  item.append(summary);
  const tags = Array.isArray(info.tags) ? info.tags.filter((t) => typeof t === "string").slice(0, 8) : [];
  if (tags.length > 0) item.append(el("span", { class: "tags" }, ...tags.map((t) => el("span", { class: "tag", text: t }))));
  fillSummary(type, info, summary);
  return item;
}

// The server lists one description per stored revision: one line per id.
function uniqueById(list) {
  const seen = new Set();
  return list.filter((info) => info && typeof info.id === "string" && !seen.has(info.id) && seen.add(info.id));
}

// Shows the page at `address` of one list.
async function showPage(type, address) {
  const res = await request(address, { headers: authHeaders() });
  if (!res.ok) throw await failureFor(res, `the ${type === "models" ? "model" : "dataset"} list`);
  const body = await res.json();
  const state = lists[type];
  state.next = nextPagePath(res);
  const target = document.getElementById(type);
  target.replaceChildren();
  const repos = uniqueById(Array.isArray(body) ? body : []);
  if (repos.length === 0) target.append(el("li", { class: "hint", text: "none" }));
  for (const info of repos) target.append(repoLink(type, info));
  document.getElementById(`${type}-next`).hidden = !state.next;
  document.getElementById(`${type}-prev`).hidden = state.pages.length < 2;
  document.getElementById(`${type}-page`).textContent = state.pages.length > 1 || state.next ? `page ${state.pages.length}` : "";
}

async function turn(type, step) {
  const state = lists[type];
  showMessage("");
  try {
    if (step > 0 && state.next) state.pages.push(state.next);
    if (step < 0 && state.pages.length > 1) state.pages.pop();
    await showPage(type, state.pages[state.pages.length - 1]);
  } catch (err) {
    showError(err);
  }
}

async function loadLists() {
  showMessage("");
  const query = listQuery();
  try {
    await Promise.all(
      ["models", "datasets"].map((type) => {
        lists[type].pages = [`/api/${type}?${query}`];
        return showPage(type, lists[type].pages[0]);
      }),
    );
  } catch (err) {
    for (const type of ["models", "datasets"]) document.getElementById(type).replaceChildren();
    showError(err);
  }
  showCreateForm();
}

async function showCreateForm() {
  const form = document.getElementById("create-form");
  form.hidden = true;
  if (!savedToken()) return;
  try {
    const who = await apiGet("/api/whoami-v2", "your token");
    form.hidden = who?.auth?.accessToken?.role !== "write";
  } catch {
    // Not shown.
  }
}

async function createRepository(event) {
  event.preventDefault();
  const type = document.getElementById("create-type").value;
  const full = document.getElementById("create-name").value.trim();
  const slash = full.indexOf("/");
  const body = {
    type,
    name: slash === -1 ? full : full.slice(slash + 1),
    organization: slash === -1 ? null : full.slice(0, slash),
    private: document.getElementById("create-private").checked,
  };
  showMessage("");
  try {
    const res = await request("/api/repos/create", {
      method: "POST",
      headers: { ...authHeaders(), "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    if (!res.ok) throw await failureFor(res, `the repository ${full}`);
    const made = await res.json();
    const id = typeof made.id === "string" ? made.id : full;
    location.href = `repo.html?${new URLSearchParams({ type: type === "dataset" ? "datasets" : "models", id })}`;
  } catch (err) {
    showError(err);
  }
}

document.addEventListener("DOMContentLoaded", () => {
  const params = new URLSearchParams(location.search);
  document.getElementById("search").value = params.get("search") || "";
  document.getElementById("search-form").addEventListener("submit", (event) => {
    event.preventDefault();
    loadLists();
  });
  document.getElementById("sort").addEventListener("change", loadLists);
  for (const type of ["models", "datasets"]) {
    document.getElementById(`${type}-next`).addEventListener("click", () => turn(type, 1));
    document.getElementById(`${type}-prev`).addEventListener("click", () => turn(type, -1));
  }
  document.getElementById("create-form").addEventListener("submit", createRepository);
  setUpTokenForm(loadLists);
  loadLists();
});
