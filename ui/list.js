// The repository list: models and datasets, optionally filtered by a search
// text the server matches against the ids.
"use strict";

function repoLink(type, info) {
  const params = new URLSearchParams({ type, id: info.id });
  const item = el("li", {}, el("a", { href: `repo.html?${params}`, text: info.id }));
  if (info.private) item.append(" ", el("span", { class: "badge", text: "private" }));
  if (info.lastModified) item.append(" ", el("span", { class: "hint", text: `updated ${info.lastModified}` }));
  return item;
}

// The server lists one description per stored revision: one line per id.
function uniqueById(list) {
  const seen = new Set();
  return list.filter((info) => info && typeof info.id === "string" && !seen.has(info.id) && seen.add(info.id));
}

async function loadLists() {
  const search = document.getElementById("search").value.trim();
  const query = search ? `?${new URLSearchParams({ search })}` : "";
  showMessage("");
  for (const type of ["models", "datasets"]) document.getElementById(type).replaceChildren();
  try {
    const [models, datasets] = await Promise.all([
      apiGet(`/api/models${query}`, "the model list"),
      apiGet(`/api/datasets${query}`, "the dataset list"),
    ]);
    for (const [type, list] of [
      ["models", models],
      ["datasets", datasets],
    ]) {
      const target = document.getElementById(type);
      const repos = uniqueById(Array.isArray(list) ? list : []);
      if (repos.length === 0) target.append(el("li", { class: "hint", text: "none" }));
      for (const info of repos) target.append(repoLink(type, info));
    }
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
  setUpTokenForm(loadLists);
  loadLists();
});
