/*
 * Runs the Velmo service and the object service built on it against the store that storeEnv()
 * describes. The fixture makes one transport, hands it to the Velmo service and gives both to the
 * object service; the tests then write through the object service and check the result through
 * either of the two. Besides the round trips, they pin down how failures are told apart: an absent
 * key, an unreachable store and refused credentials each have their own outcome.
 */
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/io.h"
#include "layout/keys.h"
#include "object/object.h"
#include "service/velmo.h"
#include "support/store_env.h"
#include "utils/tls.h"

namespace {

// The values are positional and must follow the order VelmoConfig expects; the host fills the
// first two places. The uuid is new on each call, so two configurations from the same environment
// still differ.
service::VelmoConfig configFor(const testsupport::StoreEnv& env) {
  return {env.host, env.host, env.accessKey, env.secretKey, env.bucket, "svc-test-" + base::uuidV4(), false};
}

class StoreServiceTest : public ::testing::Test {
 protected:
  // The order matters, as each service is built from what came before it. A fatal failure here
  // makes GoogleTest skip the test body, so the tests can use the members without checking them.
  void SetUp() override {
    env_ = testsupport::storeEnv();
    auto transport = utils::PrepareSTSClientTransport(false);
    ASSERT_TRUE(transport) << transport.error().text();
    transport_ = *transport;
    auto velmo = service::NewVelmoService(configFor(env_), transport_);
    ASSERT_TRUE(velmo) << velmo.error().text();
    velmo_ = *velmo;
    auto obj = object::NewObjectService(velmo_, transport_);
    ASSERT_TRUE(obj);
    obj_ = *obj;
  }

  // Taking the prefix from the running service makes these keys agree with its own: the upload
  // record test stores under such a key and GetUploadInfo finds it.
  layout::Keys keys() const { return layout::Keys(velmo_->Prefix()); }

  testsupport::StoreEnv env_;
  std::shared_ptr<httpc::Transport> transport_;
  std::shared_ptr<interfaces::ServiceVelmo> velmo_;
  std::shared_ptr<interfaces::ServiceObject> obj_;
};

TEST_F(StoreServiceTest, WriteReadDeleteRoundTrip) {
  const std::string key = keys().Key("owner/name", "main", "dir/file.bin", "models");
  const std::string data = base::randomBytes(100000);
  base::StringReader src(data);
  // The call returns an error that is true when something failed, so ASSERT_FALSE means success
  // here and for the deletes.
  ASSERT_FALSE(obj_->UploadFileContentToVelmo(key, src, static_cast<int64_t>(data.size()), {{"commit", "abc"}}));

  EXPECT_TRUE(obj_->Exists(key));
  EXPECT_FALSE(obj_->DoesNotExist(key));
  auto st = velmo_->ClientStatObject(base::Context::Background(), velmo_->Bucket(), key, {});
  ASSERT_TRUE(st);
  // The metadata name was sent as "commit" and comes back capitalised, so a lookup has to use
  // "Commit".
  EXPECT_EQ(st->UserMetadata["Commit"], "abc");

  auto stream = obj_->GetFileFromVelmo(key);
  ASSERT_TRUE(stream);
  auto body = base::readAll(**stream);
  (*stream)->close();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, data);

  ASSERT_FALSE(obj_->DeleteFileFromVelmo(key));
  EXPECT_FALSE(obj_->Exists(key));
  EXPECT_TRUE(obj_->DoesNotExist(key));
}

TEST_F(StoreServiceTest, AbsentKeyOpensButFailsOnRead) {
  const std::string key = obj_->KeyWithPrefix("absent/key");
  EXPECT_FALSE(obj_->Exists(key));
  EXPECT_TRUE(obj_->DoesNotExist(key));
  auto stream = obj_->GetFileFromVelmo(key);
  ASSERT_TRUE(stream) << "opening is lazy";
  char buf[16];
  // The missing object shows up only at this first read, so a caller cannot take a successful open
  // as proof that the key exists.
  auto r = (*stream)->read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(velmo_->IsErrNoSuchKey(r.error()));
  (*stream)->close();

  auto st = velmo_->ClientStatObject(base::Context::Background(), velmo_->Bucket(), key, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(velmo_->IsErrNoSuchKey(st.error()));
  // Wrapping hides the store's error from this check, so it has to be asked before an error is
  // wrapped.
  EXPECT_FALSE(velmo_->IsErrNoSuchKey(base::Wrap(base::Error::New("outer"), st.error())))
      << "only the store's record itself counts";
}

TEST_F(StoreServiceTest, UploadRecordRoundTrip) {
  const std::string key = keys().UploadInfoMetadataKey("owner/name", "main", "models");
  // "extra" is a field the record type does not keep: reading must tolerate it, and the dump
  // compared below is the same text without it, with the fields in the same order.
  const std::string json =
      R"({"commitID":"0123456789abcdef0123456789abcdef01234567","files":[{"uploadMode":"lfs","path":"a.bin",)"
      R"("oid":"x","shouldIgnore":false,"size":5,"sample":"s","extra":1}],"id":"owner/name"})";
  base::StringReader src(json);
  ASSERT_FALSE(obj_->UploadFileContentToVelmo(key, src, static_cast<int64_t>(json.size()), {}));
  auto rec = obj_->GetUploadInfo("owner/name", "main", "models");
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_EQ(rec->CommitID, "0123456789abcdef0123456789abcdef01234567");
  // Files can be unset, so it is tested before it is dereferenced.
  ASSERT_TRUE(rec->Files);
  ASSERT_EQ(rec->Files->size(), 1u);
  EXPECT_EQ((*rec->Files)[0].Size, 5);
  EXPECT_EQ(entities::toJSON(*rec).dump(),
            R"({"commitID":"0123456789abcdef0123456789abcdef01234567","files":[{"uploadMode":"lfs","path":"a.bin",)"
            R"("oid":"x","shouldIgnore":false,"size":5,"sample":"s"}],"id":"owner/name"})");

  ASSERT_FALSE(obj_->DeleteUploadInfo("owner/name", "main", "models"));
  EXPECT_FALSE(obj_->GetUploadInfo("owner/name", "main", "models"));
}

TEST_F(StoreServiceTest, UnknownLengthUploadStreams) {
  const std::string key = obj_->KeyWithPrefix("unknown-length.bin");
  base::StringReader src("0123456789");
  // A size of -1 means the length is not known beforehand; the source is read to its end, and the
  // stat below must find all 10 bytes.
  ASSERT_FALSE(obj_->UploadFileContentToVelmo(key, src, -1, {}));
  auto st = velmo_->ClientStatObject(base::Context::Background(), velmo_->Bucket(), key, {});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Size, 10);
  EXPECT_FALSE(obj_->DeleteFileFromVelmo(key));
}

TEST_F(StoreServiceTest, UnreachableStoreIsNeitherPresentNorAbsent) {
  auto cfg = configFor(env_);
  // The services are still created without error, so the dead address only matters once a key is
  // asked for.
  cfg.host = "127.0.0.1:1";
  auto velmo = service::NewVelmoService(cfg, transport_);
  ASSERT_TRUE(velmo);
  auto obj = object::NewObjectService(*velmo, transport_);
  ASSERT_TRUE(obj);
  // The two questions are not opposites: when the store cannot answer, both are false. Code that
  // needs to know a key is absent must ask DoesNotExist and not negate Exists.
  EXPECT_FALSE((*obj)->Exists("k"));
  EXPECT_FALSE((*obj)->DoesNotExist("k"));
}

TEST_F(StoreServiceTest, ValidateCredentials) {
  // Each check gets a transport of its own instead of the fixture's transport_; the result is null
  // if none could be made.
  auto fresh = [] {
    auto t = utils::PrepareSTSClientTransport(false);
    return t ? *t : nullptr;
  };
  // No error means the keys were accepted.
  EXPECT_FALSE(velmo_->ValidateCredentials(env_.accessKey, env_.secretKey, fresh()));

  base::Error wrongSecret = velmo_->ValidateCredentials(env_.accessKey, "wrong-secret", fresh());
  EXPECT_TRUE(wrongSecret.is(service::errUnauthorized())) << wrongSecret.text();
  // The text is compared in full, so no detail from the store may be added to it.
  EXPECT_EQ(wrongSecret.text(), "unauthorized");

  base::Error unknownKey = velmo_->ValidateCredentials("no-such-key", env_.secretKey, fresh());
  EXPECT_TRUE(unknownKey.is(service::errUnauthorized())) << unknownKey.text();

  // Both keys empty, then each one alone, so a valid half does not help.
  for (auto [key, secret] : {std::pair<std::string, std::string>{"", ""}, {env_.accessKey, ""}, {"", env_.secretKey}})
    EXPECT_TRUE(velmo_->ValidateCredentials(key, secret, fresh()).is(service::errUnauthorized()))
        << "empty keys are never accepted";

  // Good keys against a bucket that does not exist are still good keys.
  auto cfg = configFor(env_);
  // Four random bytes give eight hex digits, which makes a clash with an existing bucket unlikely.
  cfg.bucket = "tessary-missing-" + base::hexEncode(base::randomBytes(4));
  auto noBucket = service::NewVelmoService(cfg, transport_);
  ASSERT_TRUE(noBucket);
  EXPECT_FALSE((*noBucket)->ValidateCredentials(env_.accessKey, env_.secretKey, fresh()));

  // An unreachable store is not a verdict on the keys.
  cfg = configFor(env_);
  // The configuration was built anew just above, so the bucket is the real one again and only the
  // host is wrong.
  cfg.host = "127.0.0.1:1";
  auto down = service::NewVelmoService(cfg, transport_);
  ASSERT_TRUE(down);
  base::Error unreachable = (*down)->ValidateCredentials(env_.accessKey, env_.secretKey, fresh());
  ASSERT_TRUE(unreachable);
  // This differs from errUnauthorized, so callers can tell a failed check from refused keys.
  EXPECT_TRUE(unreachable.is(service::errFailedValidating()));
  EXPECT_TRUE(base::startsWith(unreachable.text(), "failed validating Velmo credentials: ")) << unreachable.text();
}

}  // namespace
