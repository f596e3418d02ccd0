// The administrator's page: the store keys from the form go into the
// headers of one request each and are never stored; the token is shown once
// after it was created or rotated.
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

async function adminCall(method) {
  const keys = keyHeaders();
  if (!keys["x-velmo-access-key"] || !keys["x-velmo-secret-key"])
    throw new ApiError(0, "Enter both store keys first.");
  const res = await request("/admin/token", { method, headers: keys });
  if (!res.ok) throw adminFailure(res) || (await failureFor(res, "the token"));
  return res.status === 204 ? null : res.json();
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
