#include "farm/health.h"

#include <future>

#include "base/log.h"
#include "farm/http.h"

namespace bc::farm {

void WriteJson(JsonWriter& w, const NodeStatus& s) {
  w.BeginObject();
  w.Key("node").BeginObject().Str("id", s.node.id).Str("name", s.node.name).Str("url", s.node.url).EndObject();
  w.Key("healthy").Bool(s.healthy);
  w.Key("latency_ms").Int(std::chrono::duration_cast<std::chrono::milliseconds>(s.latency).count());
  w.Key("last_check").Time(s.last_check);
  if (!s.error.empty()) w.Str("error", s.error);
  w.EndObject();
}

HealthChecker::HealthChecker(std::vector<ControlNode> nodes, Loop& loop, WorkerPool& pool)
    : nodes_(std::move(nodes)), loop_(loop), pool_(pool) {
  for (const auto& n : nodes_) {
    NodeStatus s;
    s.node = n;
    s.error = "not yet checked";
    status_.insert_or_assign(n.id, std::move(s));
  }
}

HealthChecker::~HealthChecker() {
  hook_.Reset();
  Stop();
  {
    std::unique_lock lk(task_mu_);
    task_cv_.wait(lk, [&] { return !pass_running_; });
  }
  // The timer belongs to the loop thread; everything posted before this
  // runs first.
  std::promise<void> gone;
  loop_.Post([this, &gone] {
    timer_.reset();
    gone.set_value();
  });
  gone.get_future().wait();
}

void HealthChecker::Stop() {
  {
    std::lock_guard lk(task_mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  loop_.Post([this] {
    if (timer_) timer_->Cancel();
  });
}

void HealthChecker::OnPass(std::function<void()> fn) {
  std::lock_guard lk(task_mu_);
  on_pass_ = std::move(fn);
}

void HealthChecker::Start(const Context& ctx) {
  CheckAll();
  auto first_due = loop_.Now() + kInterval;
  loop_.Post([this, first_due] {
    {
      std::lock_guard lk(task_mu_);
      if (stopping_) return;
    }
    timer_ = loop_.NewTimer();
    ArmAt(first_due);
  });
  hook_ = ctx.OnCancel([this] { Stop(); });
}

// Loop thread.
void HealthChecker::ArmAt(Loop::Clock::time_point due) {
  timer_->Arm(due, [this, due] {
    {
      std::lock_guard lk(task_mu_);
      if (stopping_) return;
      pass_running_ = true;
    }
    pool_.Submit([this, due] {
      CheckAll();
      loop_.Post([this, due] {
        {
          std::lock_guard lk(task_mu_);
          if (stopping_) return;
        }
        auto next = due + kInterval;
        while (next <= loop_.Now()) next += kInterval;
        ArmAt(next);
      });
      // The observer runs once the next tick is on its way to the loop.
      std::function<void()> observer;
      {
        std::lock_guard lk(task_mu_);
        observer = on_pass_;
      }
      if (observer) observer();
      std::lock_guard lk(task_mu_);
      pass_running_ = false;
      task_cv_.notify_all();
    });
  });
}

std::vector<NodeStatus> HealthChecker::Statuses() const {
  std::shared_lock lk(mu_);
  std::vector<NodeStatus> out;
  out.reserve(nodes_.size());
  for (const auto& n : nodes_) out.push_back(status_.at(n.id));
  return out;
}

std::vector<ControlNode> HealthChecker::HealthyNodes() const {
  std::shared_lock lk(mu_);
  std::vector<ControlNode> out;
  for (const auto& n : nodes_) {
    if (status_.at(n.id).healthy) out.push_back(n);
  }
  return out;
}

void HealthChecker::CheckAll() {
  if (nodes_.empty()) return;
  struct Pass {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<NodeStatus> results;  // in order of completion
  };
  auto pass = std::make_shared<Pass>();
  for (const auto& n : nodes_) {
    pool_.Submit([pass, n] {
      NodeStatus s = CheckOne(n);
      std::lock_guard lk(pass->mu);
      pass->results.push_back(std::move(s));
      pass->cv.notify_all();
    });
  }
  std::vector<NodeStatus> results;
  {
    std::unique_lock lk(pass->mu);
    pass->cv.wait(lk, [&] { return pass->results.size() == nodes_.size(); });
    results = std::move(pass->results);
  }
  std::unique_lock lk(mu_);
  for (auto& s : results) {
    std::string id = s.node.id;
    status_.insert_or_assign(std::move(id), std::move(s));
  }
}

NodeStatus HealthChecker::CheckOne(const ControlNode& node) {
  NodeStatus s;
  s.node = node;
  ControlCall call;
  call.url = node.url + "/health";
  call.api_key = node.api_key;
  call.timeout = kProbeTimeout;
  call.read_body = false;
  CallResult r = CallControl(Context::Background(), call);
  s.last_check = Time::Now();
  if (r.build_error) {
    s.error = r.build_error->Message();  // nothing was sent: no latency, no log line
    return s;
  }
  s.latency = r.elapsed;
  if (r.transport_error) {
    Logf("farm: health check {} ({}): {}", node.id, MaskURL(call.url), r.transport_error->Message());
    s.error = r.transport_error->Message();
    return s;
  }
  s.healthy = r.status == 200;
  if (!s.healthy) s.error = fmt::format("HTTP {}", r.status);
  return s;
}

}  // namespace bc::farm
