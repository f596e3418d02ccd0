// The server starts against the local store and answers its root route.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { skipReason, startServer } from "./harness.mjs";

// node:test treats any string, even "", as a reason to skip.
const skip = skipReason() || false;

describe("server start-up", { skip }, () => {
  let server;
  before(async () => {
    server = await startServer();
  });
  after(async () => {
    await server?.stop();
  });

  test("GET / answers the status document", async () => {
    const res = await fetch(`${server.url}/`);
    assert.equal(res.status, 200);
    assert.match(res.headers.get("content-type") ?? "", /^application\/json/);
    assert.deepEqual(await res.json(), { status: "ok" });
  });
});
