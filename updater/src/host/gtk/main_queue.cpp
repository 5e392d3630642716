/*
 * Hands work from any thread to the GLib main loop. post_to_main appends to one locked queue and
 * adds an idle source when none is pending; drain then empties the queue on the loop's thread.
 * Delayed work bypasses the queue and gets a timeout source of its own.
 */
#include "host/gtk/main_queue.hpp"

#include <deque>
#include <mutex>

#include <glib.h>

namespace velmora::host::detail {
namespace {

struct Queue {
  std::mutex mutex;
  std::deque<std::function<void()>> work;
  bool scheduled = false;
};

// Never destroyed: a flash worker may still post while the process exits.
Queue& queue() {
  static Queue* q = new Queue;
  return *q;
}

gboolean drain(gpointer) {
  Queue& q = queue();
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard lock(q.mutex);
      // Emptiness is checked and the flag cleared under one lock, so a concurrent post is either
      // taken by this drain or schedules the next one.
      if (q.work.empty()) {
        q.scheduled = false;
        return G_SOURCE_REMOVE;
      }
      next = std::move(q.work.front());
      q.work.pop_front();
    }
    // Runs with the lock released, because the work may call post_to_main, which takes the same
    // mutex.
    next();
  }
}

}  // namespace

void post_to_main(std::function<void()> work) {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  q.work.push_back(std::move(work));
  if (!q.scheduled) {
    q.scheduled = true;
    // Always deferred, even on the main thread, so no caller runs work while it holds a lock.
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  }
}

void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> work) {
  using Work = std::function<void()>;
  // The source owns the heap copy: GLib calls the last function to delete it when the source is
  // removed.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        (*static_cast<Work*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Work(std::move(work)), [](gpointer data) { delete static_cast<Work*>(data); });
}

}  // namespace velmora::host::detail

namespace velmora::host::detail {
namespace {

class MainThread final : public UiThread {
 public:
  void post(std::function<void()> work) override { post_to_main(std::move(work)); }
  void post_after(std::chrono::milliseconds delay, std::function<void()> work) override {
    post_to_main_after(delay, std::move(work));
  }
};

}  // namespace

UiThread& main_thread() {
  static MainThread thread;
  return thread;
}

}  // namespace velmora::host::detail
