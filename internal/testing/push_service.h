// A local Web Push service for tests (push_service.py under
// /usr/bin/python3 with Debian's python3-cryptography): it makes browser
// subscriptions of its own, checks the VAPID token and decrypts every
// message it receives, and answers with scripted statuses.
//
// Test code only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/peer.h"
#include "models/models.h"
#include "testing/peers.h"

namespace bc::testing {

class PushService {
 public:
  struct Options {
    int count = 1;             // subscriptions to make
    bool tls = false;          // https with a certificate of `ca` for 127.0.0.1
    std::string vapid_key;     // the public key every request must carry; empty: any
    // Per subscription index: "STATUS[:RETRY_AFTER],..." answered in order,
    // then 201.
    std::map<int, std::string> script;
  };

  PushService(const CertAuthority* ca, Options o);
  bool ok() const { return !subs_.empty(); }
  std::string why() const;

  // Subscription i as a browser would register it (id "sub-<i>").
  models::PushSubscription Subscription(int i) const;
  const std::string& base_url() const { return base_; }

  // What arrived, one JSON object per request: path, headers (lower-case),
  // body_len, vapid claims, payload (the decrypted text), status answered,
  // and error when a check failed.
  std::vector<nlohmann::json> Received() const;

 private:
  TempDir dir_;
  Daemon daemon_;
  nlohmann::json subs_;
  std::string base_;
};

}  // namespace bc::testing

// Skips the test when the push service did not start (fails it under
// scripts/test).
#define START_PUSH_SERVICE(svc) \
  if (!(svc).ok()) BC_PEER_MISSING() << (svc).why()
