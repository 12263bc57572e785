// The RPC metric service "MetricService" (gRPC with protobuf; the messages
// are in metric_service.proto): GetConfig gives a sensor's check
// configuration, PushMetric stores one metric point like the NATS consumer
// does and announces it on the websocket.
//
// Every call must carry, as metadata, the control secret
// ("x-control-secret") or a sensor API key ("x-api-key", optionally with
// "x-tenant-id"), checked like the /api guard; an API key may reach only the
// sensors the HTTP batch ingest would let it store (AuthorizeIngest).
// Refusals: UNAUTHENTICATED "unauthorized" / "invalid API key",
// PERMISSION_DENIED with the ingest rule's text.
//
// A call's store work runs under the deadline its client set, if any: the
// credential checks and GetConfig's read end with it. A point that passed
// the checks is stored whole, deadline or not.
//
// RPCServer accepts TCP connections itself and hands each to the gRPC
// server: Stop (or the end of the start context) closes only the listener,
// so new connections are refused while connections already accepted keep
// being served until their peers close them or the RPCServer is destroyed.
//
// Thread-safety: Start and Stop from one owner thread; calls run on gRPC's
// threads, concurrently.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace grpc {
class Server;
}  // namespace grpc

namespace bc::db {
class DB;
class LastUseRecorder;
}  // namespace bc::db
namespace bc::ingest {
class WSHub;
}  // namespace bc::ingest

namespace bc::control {

class MetricServiceImpl;

class RPCServer {
 public:
  // `db` and `hub` may be null (GetConfig then answers "db not available";
  // nothing is announced).
  RPCServer(db::DB* db, ingest::WSHub* hub, std::string secret, db::LastUseRecorder* recorder);
  ~RPCServer();  // Stop, then ends every connection
  RPCServer(const RPCServer&) = delete;
  RPCServer& operator=(const RPCServer&) = delete;

  // Registers the service, listens on `addr` (":28092", "host:port"), logs
  // "[rpc-server] listening on <addr> (gRPC, protobuf)" and starts the
  // accept task; the listener closes when `ctx` ends. Failures: "rpc
  // register: %w", "rpc listen %s: %w".
  Status Start(const Context& ctx, std::string_view addr);

  // Closes the listener when there is one.
  void Stop();

  // The bound port while listening (tests listen on port 0).
  uint16_t port() const { return port_.load(); }

 private:
  void AcceptLoop();

  std::unique_ptr<MetricServiceImpl> service_;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;  // guards listen_fd_ and wake_fd_ against Stop from a hook
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that ends the accept task
  std::atomic<uint16_t> port_{0};
  std::thread accept_task_;
  CancelHook on_cancel_;
};

}  // namespace bc::control
