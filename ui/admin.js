// The administrator's page: the account's default token and its named
// tokens. The store keys from the form go into the headers of one request
// each and are never stored; a token is shown once, after it was created or
// rotated.
"use strict";

function keyHeaders() {
  return {
    "x-velmo-access-key": document.getElementById("access-key").value.trim(),
    "x-velmo-secret-key": document.getElementById("secret-key").value,
  };
}

function adminFailure(res) {
  if (res.status === 401)
    return new ApiError(401, "The server refused the store keys (401 Unauthorized). Check both keys.");
  if (res.status === 404) return new ApiError(404, "You have no token yet (404): create one.");
  if (res.status === 409) return new ApiError(409, "You already have a token (409): rotate it for a new one.");
  return null;
}

// One admin request with the store keys; resolves to the parsed answer
// (null for 204). `failure` turns a refusal into the message to show.
async function adminRequest(method, path, { body, failure = () => null, what = "the token" } = {}) {
  const keys = keyHeaders();
  if (!keys["x-velmo-access-key"] || !keys["x-velmo-secret-key"])
    throw new ApiError(0, "Enter both store keys first.");
  const init = { method, headers: keys };
  if (body !== undefined) {
    init.headers = { ...keys, "Content-Type": "application/json" };
    init.body = JSON.stringify(body);
  }
  const res = await request(path, init);
  if (!res.ok) {
    if (res.status === 401) throw adminFailure(res);
    throw failure(res) || (await failureFor(res, what));
  }
  return res.status === 204 ? null : res.json();
}

async function adminCall(method) {
  return adminRequest(method, "/admin/token", { failure: adminFailure });
}

function tokenPath(name) {
  return `/admin/tokens/${encodeURIComponent(name)}`;
}

// The account's tokens: the default one first, then the named ones with
// their rotate and delete buttons.
function showTokens(list) {
  const rows = document.getElementById("token-rows");
  rows.replaceChildren();
  const sorted = [...list].sort((a, b) => (a.default === b.default ? a.name.localeCompare(b.name) : a.default ? -1 : 1));
  for (const entry of sorted) {
    const row = el("tr", { "data-name": entry.name });
    const actions = el("td", { class: "actions" });
    if (!entry.default) {
      actions.append(
        el("button", { type: "button", class: "rotate", text: "Rotate", onclick: () => rotateNamed(entry.name) }),
        " ",
        el("button", { type: "button", class: "delete", text: "Delete", onclick: () => deleteNamed(entry.name) }),
      );
    }
    row.append(
      el("td", { class: "name", text: entry.default ? `${entry.name} (default)` : entry.name }),
      el("td", { class: "role", text: entry.role || "" }),
      el("td", { class: "namespaces", text: (entry.namespaces || []).join(", ") || "all" }),
      el("td", { class: "created", text: entry.created_at || "" }),
      actions,
    );
    rows.append(row);
  }
  if (sorted.length === 0) rows.append(el("tr", {}, el("td", { colspan: "5", class: "hint", text: "no tokens" })));
  document.getElementById("token-table").hidden = false;
}

async function listNamed() {
  let list = [];
  try {
    list = await adminRequest("GET", "/admin/tokens", { what: "the tokens" });
  } catch (err) {
    // 404: the account has no token at all.
    if (!(err instanceof ApiError && err.status === 404)) throw err;
  }
  showTokens(Array.isArray(list) ? list : []);
}

// Runs an action of the named tokens' section, showing its error.
async function named(action) {
  showMessage("");
  showNewToken("");
  try {
    await action();
  } catch (err) {
    showError(err);
  }
}

function rotateNamed(name) {
  return named(async () => {
    const entry = await adminRequest("PUT", tokenPath(name), { what: `the token ${name}` });
    showNewToken(entry.token);
    showMessage(`Token ${name} rotated: its old value no longer works.`, "info");
    await listNamed();
  });
}

function deleteNamed(name) {
  return named(async () => {
    await adminRequest("DELETE", tokenPath(name), { what: `the token ${name}` });
    showMessage(`Token ${name} deleted.`, "info");
    await listNamed();
  });
}

function createNamed() {
  return named(async () => {
    const name = document.getElementById("named-name").value.trim();
    const role = document.getElementById("named-role").value;
    const namespaces = document
      .getElementById("named-namespaces")
      .value.split(",")
      .map((ns) => ns.trim())
      .filter((ns) => ns !== "");
    // No owners given asks for a token of every owner, which the server
    // makes only when the member is left out (it refuses an empty list).
    const body = namespaces.length > 0 ? { name, role, namespaces } : { name, role };
    const entry = await adminRequest("POST", "/admin/tokens", { body });
    showNewToken(entry.token);
    showMessage(`Token ${name} created.`, "info");
    document.getElementById("named-name").value = "";
    await listNamed();
  });
}

function showInfo(entry) {
  const info = (entry && entry.info) || {};
  document.getElementById("info-access-key").textContent = info.access_key || "";
  document.getElementById("info-created").textContent = info.created_at || "";
  document.getElementById("info-active").textContent = info.active === false ? "no" : "yes";
  document.getElementById("token-info").hidden = !entry;
}

function showNewToken(token) {
  document.getElementById("new-token-value").value = token || "";
  document.getElementById("new-token").hidden = !token;
}

async function run(method, done) {
  showMessage("");
  showNewToken("");
  try {
    done(await adminCall(method));
  } catch (err) {
    showInfo(null);
    showError(err);
  }
}

document.addEventListener("DOMContentLoaded", () => {
  const on = (id, fn) => document.getElementById(id).addEventListener("click", fn);
  on("show-token", () => run("GET", (entry) => showInfo(entry)));
  on("create-token", () =>
    run("POST", (entry) => {
      showInfo(entry);
      showNewToken(entry.token);
      showMessage("Token created.", "info");
    }),
  );
  on("rotate-token", () =>
    run("PUT", (entry) => {
      showInfo(entry);
      showNewToken(entry.token);
      showMessage("Token rotated: the old one no longer works.", "info");
    }),
  );
  on("list-tokens", () => named(listNamed));
  document.getElementById("named-form").addEventListener("submit", (event) => {
    event.preventDefault();
    createNamed();
  });
  on("delete-token", () =>
    run("DELETE", () => {
      showInfo(null);
      showMessage("Token deleted.", "info");
    }),
  );
  on("copy-token", async () => {
    const value = document.getElementById("new-token-value").value;
    try {
      await navigator.clipboard.writeText(value);
      showMessage("Token copied.", "info");
    } catch {
      document.getElementById("new-token-value").select();
      showMessage("Copying is not allowed here: the token is selected, copy it with Ctrl+C.", "info");
    }
  });
  on("use-token", () => {
    saveToken(document.getElementById("new-token-value").value);
    showMessage("This tab now browses with the new token.", "info");
  });
});
