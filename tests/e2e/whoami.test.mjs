// An administrator's token, issued by the admin API, works with the Hub's
// JavaScript client, which insists on the "hf_" form.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { after, before, describe, test } from "node:test";

import { whoAmI } from "@huggingface/hub";

import { adminHeaders, createToken, skipReason, startServer, storeEnv } from "./harness.mjs";

const skip = skipReason() || false;

describe("access tokens with the Hub client", { skip }, () => {
  let server;
  let token;
  const store = storeEnv();

  before(async () => {
    server = await startServer({ env: { VELMO_PREFIX: `e2e-whoami-${randomBytes(4).toString("hex")}` } });
    token = await createToken(server.url);
  });
  after(async () => {
    await server?.stop();
  });

  test("whoAmI answers the administrator's identity for hf_ + token", async () => {
    const info = await whoAmI({ accessToken: `hf_${token}`, hubUrl: server.url });
    assert.equal(info.type, "user");
    assert.equal(info.name, store.VELMO_ACCESS_KEY);
    assert.equal(info.auth.type, "access_token");
    assert.equal(info.auth.accessToken.displayName, store.VELMO_ACCESS_KEY);
    assert.equal(info.auth.accessToken.role, "write");
    // Clients log this answer: an opaque account id, never the token.
    assert.match(info.id, /^[0-9a-f]{24}$/);
    assert.ok(!JSON.stringify(info).includes(token), "no token in the answer");
    assert.deepEqual(info.orgs, []);
  });

  test("a rotated token is refused", async () => {
    const res = await fetch(`${server.url}/admin/token`, {
      method: "PUT",
      headers: adminHeaders(),
    });
    assert.equal(res.status, 200);
    const fresh = (await res.json()).token;
    // Tokens issued within the same second are identical strings.
    if (fresh !== token) {
      await assert.rejects(whoAmI({ accessToken: `hf_${token}`, hubUrl: server.url }));
    }
    const info = await whoAmI({ accessToken: `hf_${fresh}`, hubUrl: server.url });
    assert.equal(info.name, store.VELMO_ACCESS_KEY);
  });
});
