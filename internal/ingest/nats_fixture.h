// Test support for the metric-ingest paths that read NATS: the ingest
// fixture plus a nats-server of the test's own, started. Skips when the
// test environment has no NATS.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "base/testing/peer.h"
#include "ingest/test_fixture.h"
#include "testing/nats_server.h"

namespace bc::ingest::testing {

class IngestNatsTest : public IngestStoreTest {
 protected:
  void SetUp() override {
    if (!bc::testing::nats::Enabled()) BC_PEER_MISSING() << "BRINDLECOT_TEST_NATS_URL not set";
    IngestStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto srv = bc::testing::nats::NatsServer::Create();
    ASSERT_TRUE(srv) << srv.error().Message();
    nats_ = std::move(*srv);
    ASSERT_TRUE(nats_->Start());
  }

  std::unique_ptr<bc::testing::nats::NatsServer> nats_;
};

}  // namespace bc::ingest::testing
