// Who may do what, with the Hub's JavaScript client: anonymous reads of
// public repositories when TESSARY_ANONYMOUS_READ=public (and not without
// it), private repositories answered as missing ones without a token, read tokens and
// tokens of other owners refused with the client's 403 error, and named
// tokens' whole life, a deleted one refused by a second server of the
// bucket.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { after, before, describe, test } from "node:test";

import {
  createBranch,
  createRepo,
  deleteRepo,
  downloadFile,
  HubApiError,
  listFiles,
  listModels,
  modelInfo,
  uploadFiles,
  whoAmI,
} from "@huggingface/hub";

import { adminHeaders, createToken, skipReason, startServer } from "./harness.mjs";
import { removePrefix } from "./store.mjs";

const skip = skipReason() || false;

// The client's refusal of a given status.
const refusedWith = (statusCode) => (err) => {
  assert.ok(err instanceof HubApiError, String(err));
  assert.equal(err.statusCode, statusCode, err.message);
  return true;
};

async function admin(url, method, path, body) {
  const headers = { ...adminHeaders(), ...(body ? { "Content-Type": "application/json" } : {}) };
  return fetch(`${url}${path}`, { method, headers, body: body ? JSON.stringify(body) : undefined });
}

// A named token, as the clients want it (with "hf_").
async function namedToken(url, name, role, namespaces) {
  const res = await admin(url, "POST", "/admin/tokens", { name, role, namespaces });
  assert.equal(res.status, 201, await res.clone().text());
  return `hf_${(await res.json()).token}`;
}

async function ids(params) {
  const out = [];
  for await (const m of listModels(params)) out.push(m.name);
  return out;
}

describe("access with the Hub client", { skip }, () => {
  const prefix = `e2e-access-${randomBytes(4).toString("hex")}`;
  const open = { type: "model", name: "team/open" };
  const secret = { type: "model", name: "team/secret" };
  const rival = { type: "model", name: "rival/model" };
  // No upstream hub here: point it at a closed port.
  const env = { VELMO_PREFIX: prefix, TESSARY_UPSTREAM_ENDPOINT: "http://127.0.0.1:9" };
  let server; // anonymous reads on
  let closed; // a second server of the bucket, anonymous reads off
  let hubUrl;
  let accessToken;

  before(async () => {
    server = await startServer({ env: { ...env, TESSARY_ANONYMOUS_READ: "public" } });
    closed = await startServer({ env });
    hubUrl = server.url;
    accessToken = `hf_${await createToken(hubUrl)}`;
    for (const [repo, visibility] of [
      [open, "public"],
      [secret, "private"],
      [rival, "public"],
    ]) {
      await createRepo({ repo, accessToken, hubUrl, visibility });
      await uploadFiles({ repo, accessToken, hubUrl, files: [{ path: "a.txt", content: new Blob(["hello"]) }] });
    }
  });
  after(async () => {
    await server?.stop();
    await closed?.stop();
    await removePrefix(prefix);
  });

  test("without a token: public repositories read, private ones not there", async () => {
    const blob = await downloadFile({ repo: open, path: "a.txt", hubUrl });
    assert.equal(await blob.text(), "hello");
    const files = [];
    for await (const f of listFiles({ repo: open, hubUrl })) files.push(f.path);
    assert.deepEqual(files, [".gitattributes", "a.txt"]);
    assert.equal((await modelInfo({ name: open.name, hubUrl })).name, open.name);

    // As the Hub answers a caller without a token: 401 for a repository
    // that is missing or private, whichever it is.
    await assert.rejects(downloadFile({ repo: secret, path: "a.txt", hubUrl }), refusedWith(401));
    await assert.rejects(modelInfo({ name: secret.name, hubUrl }), refusedWith(401));
    const missing = await modelInfo({ name: "team/none", hubUrl }).catch((err) => err);
    const hidden = await modelInfo({ name: secret.name, hubUrl }).catch((err) => err);
    assert.equal(hidden.statusCode, missing.statusCode);
    assert.equal(hidden.message.replace(secret.name, "ID"), missing.message.replace("team/none", "ID"));

    const anonymous = await ids({ hubUrl, search: { owner: "team" } });
    assert.deepEqual(anonymous, ["team/open"]);
    const withToken = await ids({ hubUrl, accessToken, search: { owner: "team" } });
    assert.deepEqual(withToken.sort(), ["team/open", "team/secret"]);
    // With a token, the private one reads.
    const blob2 = await downloadFile({ repo: secret, path: "a.txt", hubUrl, accessToken });
    assert.equal(await blob2.text(), "hello");
  });

  test("without the setting, reading needs a token", async () => {
    await assert.rejects(downloadFile({ repo: open, path: "a.txt", hubUrl: closed.url }), refusedWith(401));
    await assert.rejects(modelInfo({ name: open.name, hubUrl: closed.url }), refusedWith(401));
    await assert.rejects(ids({ hubUrl: closed.url }), refusedWith(401));
  });

  test("a read token reads and is refused every write with 403", async () => {
    const reader = await namedToken(hubUrl, "e2e-reader", "read");
    assert.equal((await whoAmI({ hubUrl, accessToken: reader })).auth.accessToken.role, "read");
    const blob = await downloadFile({ repo: secret, path: "a.txt", hubUrl, accessToken: reader });
    assert.equal(await blob.text(), "hello");
    await assert.rejects(
      uploadFiles({ repo: open, accessToken: reader, hubUrl, files: [{ path: "b.txt", content: new Blob(["x"]) }] }),
      refusedWith(403),
    );
    await assert.rejects(createBranch({ repo: open, branch: "dev", accessToken: reader, hubUrl }), refusedWith(403));
    await assert.rejects(deleteRepo({ repo: open, accessToken: reader, hubUrl }), refusedWith(403));
    // Nothing changed.
    const files = [];
    for await (const f of listFiles({ repo: open, hubUrl, accessToken })) files.push(f.path);
    assert.deepEqual(files, [".gitattributes", "a.txt"]);
  });

  test("a token limited to an owner writes there and nowhere else", async () => {
    const teamWriter = await namedToken(hubUrl, "e2e-team", "write", ["team"]);
    const out = await uploadFiles({
      repo: open,
      accessToken: teamWriter,
      hubUrl,
      files: [{ path: "team.txt", content: new Blob(["ours"]) }],
    });
    assert.match(out.commit.oid, /^[0-9a-f]{40}$/);
    await createBranch({ repo: secret, branch: "dev", accessToken: teamWriter, hubUrl });

    await assert.rejects(
      uploadFiles({ repo: rival, accessToken: teamWriter, hubUrl, files: [{ path: "b.txt", content: new Blob(["x"]) }] }),
      refusedWith(403),
    );
    await assert.rejects(createBranch({ repo: rival, branch: "dev", accessToken: teamWriter, hubUrl }), refusedWith(403));
    await assert.rejects(
      createRepo({ repo: { type: "model", name: "rival/new" }, accessToken: teamWriter, hubUrl }),
      refusedWith(403),
    );
    await assert.rejects(deleteRepo({ repo: rival, accessToken: teamWriter, hubUrl }), refusedWith(403));
    assert.equal((await modelInfo({ name: rival.name, hubUrl, accessToken })).name, rival.name);
  });

  test("named tokens: made, listed without values, rotated, deleted everywhere", async () => {
    const first = await namedToken(hubUrl, "e2e-life", "read", ["team"]);
    const listed = await (await admin(hubUrl, "GET", "/admin/tokens")).json();
    const entry = listed.find((e) => e.name === "e2e-life");
    assert.deepEqual(
      { role: entry.role, namespaces: entry.namespaces, default: entry.default },
      { role: "read", namespaces: ["team"], default: false },
    );
    assert.ok(!JSON.stringify(listed).includes(first.slice(3)), "no token value is listed");
    assert.equal((await admin(hubUrl, "POST", "/admin/tokens", { name: "e2e-life", role: "read" })).status, 400);

    const rotated = await admin(hubUrl, "PUT", "/admin/tokens/e2e-life");
    assert.equal(rotated.status, 200);
    const second = `hf_${(await rotated.json()).token}`;
    await assert.rejects(whoAmI({ hubUrl, accessToken: first }), refusedWith(401));
    // The second server learns the new token within its refresh period.
    await eventually(async () => (await whoAmI({ hubUrl: closed.url, accessToken: second })).auth.accessToken.role);

    assert.equal((await admin(hubUrl, "DELETE", "/admin/tokens/e2e-life")).status, 204);
    await assert.rejects(whoAmI({ hubUrl, accessToken: second }), refusedWith(401));
    await eventually(() =>
      assert.rejects(whoAmI({ hubUrl: closed.url, accessToken: second }), refusedWith(401)),
    );
    await assert.rejects(
      downloadFile({ repo: secret, path: "a.txt", hubUrl: closed.url, accessToken: second }),
      refusedWith(401),
    );
  });
});

// Retries `fn` until it resolves (10 s at most; the refresh period is 2 s).
async function eventually(fn) {
  const until = Date.now() + 10000;
  for (;;) {
    try {
      return await fn();
    } catch (err) {
      if (Date.now() > until) throw err;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}
