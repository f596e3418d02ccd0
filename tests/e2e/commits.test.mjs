// Commits with the Hub's JavaScript client: a repository created with
// files; an overwrite serves the new bytes at the branch and the old ones at
// the first commit; deletions; a branch with its own files, then deleted;
// a tag; the history, newest first.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { after, before, describe, test } from "node:test";

import {
  commit,
  createBranch,
  createRepo,
  deleteBranch,
  deleteFile,
  deleteFiles,
  downloadFile,
  fileExists,
  listCommits,
  listFiles,
  uploadFiles,
} from "@huggingface/hub";

import { createToken, skipReason, startServer } from "./harness.mjs";
import { removePrefix } from "./store.mjs";

const skip = skipReason() || false;

describe("commits with the Hub client", { skip }, () => {
  const prefix = `e2e-commits-${randomBytes(4).toString("hex")}`;
  const repo = { type: "model", name: "team/history" };
  let hubUrl;
  let server;
  let accessToken;
  let firstCommit;

  const text = async (path, revision) => {
    const blob = await downloadFile({ repo, path, revision, hubUrl, accessToken, xet: false });
    return blob ? Buffer.from(await blob.arrayBuffer()).toString() : null;
  };
  const paths = async (revision) => {
    const out = [];
    for await (const f of listFiles({ repo, revision, hubUrl, accessToken, recursive: true }))
      if (f.type === "file") out.push(f.path);
    return out.sort();
  };
  const history = async (revision) => {
    const out = [];
    for await (const c of listCommits({ repo, revision, hubUrl, accessToken, batchSize: 2 })) out.push(c);
    return out;
  };

  before(async () => {
    server = await startServer({ env: { VELMO_PREFIX: prefix, TESSARY_UPSTREAM_ENDPOINT: "http://127.0.0.1:9" } });
    hubUrl = server.url;
    accessToken = `hf_${await createToken(hubUrl)}`;
  });
  after(async () => {
    await server?.stop();
    await removePrefix(prefix);
  });

  test("createRepo with files makes the first commit", async () => {
    await createRepo({
      repo,
      accessToken,
      hubUrl,
      files: [
        { path: "README.md", content: new Blob(["# history\n"]) },
        { path: "x.txt", content: new Blob(["v1"]) },
      ],
    });
    assert.deepEqual(await paths(), [".gitattributes", "README.md", "x.txt"]);
    assert.equal(await text("x.txt"), "v1");
    const [first] = await history();
    firstCommit = first.oid;
    assert.match(firstCommit, /^[0-9a-f]{40}$/);
  });

  test("an overwrite serves the new bytes, and the first commit the old", async () => {
    const out = await uploadFiles({ repo, accessToken, hubUrl, files: [{ path: "x.txt", content: new Blob(["version two"]) }] });
    assert.notEqual(out.commit.oid, firstCommit);
    assert.equal(await text("x.txt"), "version two");
    assert.equal(await text("x.txt", out.commit.oid), "version two");
    assert.equal(await text("x.txt", firstCommit), "v1");
    assert.equal(await fileExists({ repo, path: "x.txt", hubUrl, accessToken }), true);
    assert.equal(await fileExists({ repo, path: "nothing.txt", hubUrl, accessToken }), false);
  });

  test("deleteFile and deleteFiles remove files; a folder goes with its files", async () => {
    await uploadFiles({
      repo,
      accessToken,
      hubUrl,
      files: [
        { path: "old/a.txt", content: new Blob(["a"]) },
        { path: "old/deep/b.txt", content: new Blob(["b"]) },
        { path: "tmp.txt", content: new Blob(["t"]) },
      ],
    });
    await deleteFile({ repo, path: "tmp.txt", accessToken, hubUrl });
    await deleteFiles({ repo, paths: ["old/a.txt", "old/deep/b.txt"], accessToken, hubUrl });
    assert.deepEqual(await paths(), [".gitattributes", "README.md", "x.txt"]);
    assert.equal(await text("tmp.txt"), null);
    // The files stay at the commits that held them.
    assert.equal(await text("x.txt", firstCommit), "v1");
  });

  test("a commit on a stale parent is refused and changes nothing", async () => {
    const before = await paths();
    await assert.rejects(
      commit({
        repo,
        accessToken,
        hubUrl,
        title: "late",
        parentCommit: firstCommit,
        operations: [{ operation: "addOrUpdate", path: "late.txt", content: new Blob(["late"]) }],
      }),
    );
    assert.deepEqual(await paths(), before);
  });

  test("a branch has main's files at once and its own after, until deleted", async () => {
    await createBranch({ repo, branch: "dev", accessToken, hubUrl });
    assert.equal(await text("x.txt", "dev"), "version two");
    await uploadFiles({ repo, branch: "dev", accessToken, hubUrl, files: [{ path: "x.txt", content: new Blob(["dev"]) }] });
    assert.equal(await text("x.txt", "dev"), "dev");
    assert.equal(await text("x.txt"), "version two");
    await deleteBranch({ repo, branch: "dev", accessToken, hubUrl });
    await assert.rejects(downloadFile({ repo, path: "x.txt", revision: "dev", hubUrl, accessToken, xet: false }));
  });

  test("a tag names a commit for good", async () => {
    const res = await fetch(`${hubUrl}/api/models/${repo.name}/tag/${firstCommit}`, {
      method: "POST",
      headers: { Authorization: `Bearer ${accessToken}`, "Content-Type": "application/json" },
      body: JSON.stringify({ tag: "v1.0", message: "the first" }),
    });
    assert.equal(res.status, 200, await res.text());
    assert.equal(await text("x.txt", "v1.0"), "v1");
  });

  test("listCommits pages through the history, newest first", async () => {
    const all = await history();
    assert.equal(all.length, 5);
    assert.equal(all.at(-1).oid, firstCommit);
    for (let i = 1; i < all.length; i++) assert.ok(all[i - 1].date >= all[i].date);
    assert.ok(all.every((c) => c.title && c.authors.length === 1), JSON.stringify(all[0]));
  });
});
