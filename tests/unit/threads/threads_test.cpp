// Synchronised lists, the job pool and progress counters under real threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "encoder/threads/threads.h"

namespace {

TEST(SyncList, PopsLastPushedAndBlocksWhenFull) {
  sync_list_t s;
  ASSERT_EQ(sync_list_init(&s, 2), 0);
  int a, b, c;
  sync_list_push(&s, &a);
  sync_list_push(&s, &b);
  // A third push must wait until a consumer made room.
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    sync_list_push(&s, &c);
    pushed = true;
  });
  usleep(20000);
  EXPECT_FALSE(pushed);
  EXPECT_EQ(sync_list_pop(&s), &b);
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(sync_list_pop(&s), &c);
  EXPECT_EQ(sync_list_pop(&s), &a);
  EXPECT_EQ(s.size, 0);
  EXPECT_EQ(s.list[0], nullptr);
  sync_list_delete(&s);
}

void *square(void *arg) {
  intptr_t v = (intptr_t)arg;
  return (void *)(v * v);
}

void *slow_square(void *arg) {
  usleep(5000);
  return square(arg);
}

std::atomic<int> started_workers;
void count_start(void *) { started_workers++; }

TEST(Pool, ResultsComeBackByArgumentInAnyOrder) {
  lorv_pool_t *pool;
  started_workers = 0;
  ASSERT_EQ(pool_init(&pool, 3, count_start, nullptr), 0);
  for (int round = 0; round < 20; round++) {
    for (intptr_t v = 1; v <= 3; v++) pool_run(pool, v == 2 ? slow_square : square, (void *)(v + 3 * round));
    // Ask for them in reverse order of queueing.
    for (intptr_t v = 3; v >= 1; v--) {
      intptr_t arg = v + 3 * round;
      EXPECT_EQ((intptr_t)pool_wait(pool, (void *)arg), arg * arg);
    }
  }
  EXPECT_EQ(started_workers.load(), 3);
  // A job that finished before the wait returns its result at once.
  pool_run(pool, square, (void *)7);
  usleep(20000);
  EXPECT_EQ((intptr_t)pool_wait(pool, (void *)7), 49);
  pool_delete(pool);
}

TEST(Pool, DeleteStopsIdleAndBusyWorkers) {
  lorv_pool_t *pool;
  ASSERT_EQ(pool_init(&pool, 2, nullptr, nullptr), 0);
  pool_run(pool, slow_square, (void *)5);
  pool_delete(pool);  // must neither hang nor leak the unclaimed job
  ASSERT_EQ(pool_init(&pool, 1, nullptr, nullptr), 0);
  pool_delete(pool);
  EXPECT_EQ(pool_init(&pool, 0, nullptr, nullptr), -1);
  EXPECT_EQ(pool, nullptr);
}

TEST(Progress, PublishWakesEveryWaiterAtItsLevel) {
  progress_t p;
  ASSERT_EQ(progress_init(&p, -1), 0);
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int level : {16, 32, 48})
    waiters.emplace_back([&, level] {
      EXPECT_GE(progress_wait(&p, level), level);
      woke++;
    });
  progress_publish(&p, 16);
  usleep(20000);
  EXPECT_LE(woke.load(), 1);
  progress_publish(&p, 10016);  // frame end: everything is there
  for (auto &t : waiters) t.join();
  EXPECT_EQ(woke.load(), 3);
  // A level already reached does not block.
  EXPECT_EQ(progress_wait(&p, 0), 10016);
  progress_set(&p, 0);
  EXPECT_EQ(p.value, 0);
  progress_destroy(&p);
}

}  // namespace
