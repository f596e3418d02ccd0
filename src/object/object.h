// The object service: the key layout of the bucket, whole-object reads and
// writes, existence tests, upload records and the deletion marks.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "httpc/client.h"
#include "interfaces/interfaces.h"

namespace object {

// "nil service provided" and "nil http client provided".
const base::Error& errNilService();
const base::Error& errNilHTTPClient();

// Builds the object service over the store service and the upstream HTTP
// client.
base::Result<std::shared_ptr<interfaces::ServiceObject>> NewObjectService(
    std::shared_ptr<interfaces::ServiceVelmo> velmo, std::shared_ptr<httpc::Transport> httpClient);

// Deletion marks: key prefixes claimed by running repository deletions.
// Empty prefixes are skipped; a prefix ending in "/" is also marked without it.
void MarkPrefixesDeleting(const std::vector<std::string>& prefixes);
// Removes the marks 30 seconds later, on a background task; returns at once.
void SchedulePrefixesCleanup(const std::vector<std::string>& prefixes);
// The same with another delay (tests).
void SchedulePrefixesCleanupAfter(const std::vector<std::string>& prefixes, std::chrono::milliseconds delay);
// True when `key` begins with any mark (plain string prefix).
bool isPrefixDeleting(const std::string& key);

}  // namespace object
