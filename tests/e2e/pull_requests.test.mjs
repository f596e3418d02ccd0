// Pull requests with the Hub's JavaScript client: commit({isPullRequest})
// opens one and leaves main alone, a commit to its refs/pr/N branch adds to
// it (the client escapes the ref as one segment), files read at the ref,
// and once merged main serves them.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { after, before, describe, test } from "node:test";

import { commit, createRepo, downloadFile, listFiles, uploadFiles } from "@huggingface/hub";

import { createToken, skipReason, startServer } from "./harness.mjs";
import { removePrefix } from "./store.mjs";

const skip = skipReason() || false;

describe("pull requests with the Hub client", { skip }, () => {
  const prefix = `e2e-prs-${randomBytes(4).toString("hex")}`;
  const repo = { type: "model", name: "team/proposals" };
  let hubUrl;
  let server;
  let accessToken;
  let prRef;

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
  const api = async (method, path, body) => {
    const res = await fetch(`${hubUrl}/api/models/${repo.name}${path}`, {
      method,
      headers: { Authorization: `Bearer ${accessToken}`, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: res.status, json: await res.json().catch(() => null) };
  };

  before(async () => {
    server = await startServer({ env: { VELMO_PREFIX: prefix, TESSARY_UPSTREAM_ENDPOINT: "http://127.0.0.1:9" } });
    hubUrl = server.url;
    accessToken = `hf_${await createToken(hubUrl)}`;
    await createRepo({ repo, accessToken, hubUrl, files: [{ path: "x.txt", content: new Blob(["v1"]) }] });
  });
  after(async () => {
    await server?.stop();
    await removePrefix(prefix);
  });

  test("isPullRequest opens a pull request and leaves main", async () => {
    const out = await commit({
      repo,
      accessToken,
      hubUrl,
      title: "Propose y.txt",
      isPullRequest: true,
      operations: [{ operation: "addOrUpdate", path: "y.txt", content: new Blob(["proposed"]) }],
    });
    assert.match(out.pullRequestUrl, /\/team\/proposals\/discussions\/1$/);
    prRef = `refs/pr/${out.pullRequestUrl.split("/").pop()}`;
    assert.deepEqual(await paths(), [".gitattributes", "x.txt"]);
    assert.deepEqual(await paths(prRef), [".gitattributes", "x.txt", "y.txt"]);
    assert.equal(await text("y.txt", prRef), "proposed");
  });

  test("a commit to the pull request's ref adds to it", async () => {
    await uploadFiles({ repo, branch: prRef, accessToken, hubUrl, files: [{ path: "z.txt", content: new Blob(["z"]) }] });
    assert.equal(await text("z.txt", prRef), "z");
    assert.equal(await text("z.txt"), null);
    const details = await api("GET", "/discussions/1");
    assert.equal(details.status, 200);
    assert.equal(details.json.events.filter((e) => e.type === "commit").length, 2);
  });

  test("merged, main serves its files and the ref stays", async () => {
    const merged = await api("POST", "/discussions/1/merge", {});
    assert.equal(merged.status, 200, JSON.stringify(merged.json));
    assert.equal(await text("y.txt"), "proposed");
    assert.equal(await text("z.txt"), "z");
    assert.equal(await text("z.txt", prRef), "z");
    const details = await api("GET", "/discussions/1");
    assert.equal(details.json.status, "merged");
  });
});
