// The process-wide pool of worker threads behind parallel_for.
#include "core/ParallelFor.hh"

#include <deque>
#include <memory>
#include <semaphore>
#include <thread>

namespace {

class ThreadPool {
public:
  ~ThreadPool() { stop_workers(); }

  void resize(unsigned long n)
  {
    if (workers.size() == n)
      return;
    stop_workers();
    for (unsigned long i = 0; i < n; ++i)
      workers.emplace_back([this](std::stop_token st) { work(st); });
  }

  std::future<void> enqueue(std::function<void()> task)
  {
    auto packaged = std::make_shared<std::packaged_task<void()>>(std::move(task));
    std::future<void> result = packaged->get_future();
    {
      std::lock_guard<std::mutex> lock(tasks_mutex);
      tasks.emplace_back([packaged]() { (*packaged)(); });
    }
    tasks_ready.release();
    return result;
  }

private:
  void stop_workers()
  {
    for (auto &w : workers)
      w.request_stop();
    tasks_ready.release(static_cast<std::ptrdiff_t>(workers.size()));
    workers.clear();   // joins every worker
  }

  void work(std::stop_token st)
  {
    for (;;) {
      tasks_ready.acquire();
      if (st.stop_requested())
        return;
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> lock(tasks_mutex);
        if (!tasks.empty()) {
          task = std::move(tasks.front());
          tasks.pop_front();
        }
      }
      if (task)
        task();
    }
  }

  std::vector<std::jthread> workers;
  std::deque<std::function<void()>> tasks;
  std::mutex tasks_mutex;
  std::counting_semaphore<> tasks_ready{0};
};

ThreadPool &thread_pool()
{
  static ThreadPool pool;
  return pool;
}

std::mutex parallel_for_mutex;

} // namespace

namespace parallel_for_detail {

std::mutex &get_parallel_for_mutex() { return parallel_for_mutex; }
void resize_thread_pool(unsigned long n) { thread_pool().resize(n); }
std::future<void> enqueue_task(std::function<void()> task)
{
  return thread_pool().enqueue(std::move(task));
}
bool &inside_parallel_for()
{
  thread_local bool inside = false;
  return inside;
}

} // namespace parallel_for_detail
