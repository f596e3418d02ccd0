// Uploads with the Hub's JavaScript client: a repository is created, a
// small file (one PUT through the server) and a 20 MiB file (16 MiB parts
// straight to the store, then the completion) are committed, and both come
// back byte for byte.
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { after, before, describe, test } from "node:test";

import { createRepo, downloadFile, uploadFiles } from "@huggingface/hub";

import { createToken, skipReason, startServer } from "./harness.mjs";
import { readObject, removePrefix } from "./store.mjs";

const skip = skipReason() || false;
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

describe("uploads with the Hub client", { skip }, () => {
  const prefix = `e2e-uploads-${randomBytes(4).toString("hex")}`;
  const repo = { type: "model", name: "e2e/demo" };
  const small = Buffer.from("small file through the server\n");
  const large = randomBytes(20 * 1024 * 1024);
  let server;
  let accessToken;

  before(async () => {
    // No upstream hub here: point it at a closed port.
    server = await startServer({ env: { VELMO_PREFIX: prefix, TESSARY_UPSTREAM_ENDPOINT: "http://127.0.0.1:9" } });
    accessToken = `hf_${await createToken(server.url)}`;
  });
  after(async () => {
    await server?.stop();
    await removePrefix(prefix);
  });

  test("createRepo answers the repository's id and url", async () => {
    const made = await createRepo({ repo, accessToken, hubUrl: server.url, visibility: "private" });
    assert.equal(made.id, "e2e/demo");
    // The server's public endpoint (TESSARY_ENDPOINT, the harness sets it).
    assert.equal(made.repoUrl, `${server.url}/e2e/demo`);
  });

  test("uploadFiles commits a small and a 20 MiB file", async () => {
    const out = await uploadFiles({
      repo,
      accessToken,
      hubUrl: server.url,
      // The LFS flow (the client takes Xet whenever the server offers it;
      // xet.test.mjs covers that one).
      useXet: false,
      files: [
        { path: "notes/small.txt", content: new Blob([small]) },
        { path: "weights.bin", content: new Blob([large]) },
      ],
    });
    assert.match(out.commit.oid, /^[0-9a-f]{40}$/);
    assert.ok(out.commit.url.endsWith(`/e2e/demo/commit/${out.commit.oid}`), out.commit.url);

    // What reached the store, read directly: content under its sha256.
    const storedSmall = await readObject(`${prefix}/repos/models/e2e/demo/objects/${sha256(small)}`);
    const storedLarge = await readObject(`${prefix}/repos/models/e2e/demo/objects/${sha256(large)}`);
    assert.equal(sha256(storedSmall), sha256(small));
    assert.equal(sha256(storedLarge), sha256(large));
  });

  test("downloadFile gives both files back", async () => {
    for (const [path, bytes] of [
      ["notes/small.txt", small],
      ["weights.bin", large],
    ]) {
      const blob = await downloadFile({ repo, path, accessToken, hubUrl: server.url, xet: false });
      assert.ok(blob, path);
      assert.equal(sha256(Buffer.from(await blob.arrayBuffer())), sha256(bytes), path);
    }
  });
});
