// The hand-over queues of the connector's activities: a full queue refuses instead of
// waiting, a waiting push resumes when room is made and gives up when the queue closes, a
// consumer that waits for a batch is not served a single item early, and a closed queue
// still drains.
#include "opcua/bounded_queue.h"

#include <gmock/gmock.h>

#include <future>
#include <thread>

namespace varnu::opcua {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;

TEST(BoundedQueue, AFullQueueRefusesAndAClosedOneDrainsThenEnds) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  q.Close();
  EXPECT_FALSE(q.TryPush(4));
  EXPECT_EQ(q.Pop(), 1);
  std::vector<int> out;
  EXPECT_EQ(q.PopUpTo(&out, 10, milliseconds(0)), 1u);
  EXPECT_THAT(out, ElementsAre(2));
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_EQ(q.PopUpTo(&out, 10, std::chrono::hours(1)), 0u);  // closed: no wait
}

TEST(BoundedQueue, PushAllWaitsForRoomInOrderAndGivesUpWhenClosed) {
  BoundedQueue<int> q(3);
  std::vector<int> items = {1, 2, 3, 4, 5, 6, 7};
  auto pushed = std::async(std::launch::async, [&] { return q.PushAll(items); });
  std::vector<int> got;
  while (got.size() < 7) q.PopUpTo(&got, 2, milliseconds(100));
  EXPECT_TRUE(pushed.get());
  EXPECT_THAT(got, ElementsAre(1, 2, 3, 4, 5, 6, 7));

  std::vector<int> more = {1, 2, 3, 4};
  auto blocked = std::async(std::launch::async, [&] { return q.PushAll(more); });
  EXPECT_EQ(blocked.wait_for(milliseconds(100)), std::future_status::timeout);
  q.Close();
  EXPECT_FALSE(blocked.get());
}

TEST(BoundedQueue, AConsumerWaitingForABatchIsServedWhenItIsThereOrAtItsTimeOut) {
  BoundedQueue<int> q(100);
  std::vector<int> batch;
  auto waiting = std::async(std::launch::async, [&] { return q.PopUpTo(&batch, 10, std::chrono::seconds(10), 10); });
  for (int i = 0; i < 9; ++i) {
    std::vector<int> one = {i};
    ASSERT_TRUE(q.PushAll(one));
  }
  EXPECT_EQ(waiting.wait_for(milliseconds(100)), std::future_status::timeout) << "woken before its batch was there";
  ASSERT_TRUE(q.TryPush(9));
  EXPECT_EQ(waiting.get(), 10u);
  EXPECT_EQ(batch.size(), 10u);

  // Fewer than asked for come at the time-out.
  ASSERT_TRUE(q.TryPush(10));
  std::vector<int> partial;
  EXPECT_EQ(q.PopUpTo(&partial, 10, milliseconds(50), 10), 1u);
  // A queue full below the batch size serves what it holds.
  BoundedQueue<int> small(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(small.TryPush(i));
  std::vector<int> all;
  EXPECT_EQ(small.PopUpTo(&all, 10, std::chrono::seconds(10), 10), 3u);
}

// Strings weighed by their length in a queue of 10 items and 100 bytes: heavy items fill
// it long before their count does; one heavier than the whole bound still passes alone; a
// waiting push goes on once enough bytes left.
TEST(BoundedQueue, WeighedItemsAreBoundedByTheirBytesAndNoneIsTooHeavyToPass) {
  BoundedQueue<std::string> q(10, 100, [](const std::string& s) { return s.size(); });
  EXPECT_TRUE(q.TryPush(std::string(60, 'a')));
  EXPECT_FALSE(q.TryPush(std::string(60, 'b')));  // 120 bytes
  EXPECT_TRUE(q.TryPush(std::string(40, 'c')));
  EXPECT_FALSE(q.TryPush("d"));
  EXPECT_EQ(q.bytes(), 100u);
  EXPECT_EQ(q.Pop()->size(), 60u);
  EXPECT_EQ(q.Pop()->size(), 40u);
  EXPECT_EQ(q.bytes(), 0u);
  EXPECT_TRUE(q.TryPush(std::string(500, 'e')));  // alone, whatever it weighs
  EXPECT_FALSE(q.TryPush("f"));
  EXPECT_EQ(q.Clear(), 1u);
  EXPECT_EQ(q.bytes(), 0u);

  std::vector<std::string> items = {std::string(70, '1'), std::string(70, '2'), std::string(70, '3')};
  auto pushed = std::async(std::launch::async, [&] { return q.PushAll(items); });
  std::vector<std::string> got;
  while (got.size() < 3) {
    EXPECT_LE(q.bytes(), 100u);
    q.PopUpTo(&got, 1, milliseconds(100));
  }
  EXPECT_TRUE(pushed.get());
  EXPECT_EQ(got[2][0], '3');
}

// Runs of readings counted as their readings in a queue of 10: the capacity, a waiting
// consumer and the pops go by that count; a run never splits, and one larger than the
// whole queue still passes alone.
TEST(BoundedQueue, ItemsCountedAsSeveralFillItByTheirCount) {
  using Run = std::vector<int>;
  BoundedQueue<Run> q(10, 1000, [](const Run&) { return size_t{0}; }, [](const Run& r) { return r.size(); });
  Run batch_of_6(6, 1), batch_of_5(5, 2), batch_of_4(4, 3);
  EXPECT_TRUE(q.TryPush(batch_of_6));
  EXPECT_FALSE(q.TryPush(batch_of_5));  // 11
  std::vector<Run> got;
  auto waiting = std::async(std::launch::async, [&] { return q.PopUpTo(&got, 7, std::chrono::seconds(10), 7); });
  EXPECT_EQ(waiting.wait_for(milliseconds(100)), std::future_status::timeout) << "woken with 6 of the 7 it waits for";
  EXPECT_TRUE(q.TryPush(batch_of_4));
  EXPECT_EQ(q.size(), 10u);
  EXPECT_EQ(waiting.get(), 10u);  // 6 is below the 7 asked for: the next run comes whole
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], batch_of_4);
  EXPECT_EQ(q.size(), 0u);

  EXPECT_TRUE(q.TryPush(Run(25, 4)));  // alone, whatever it counts
  EXPECT_FALSE(q.TryPush(Run(1, 5)));
  got.clear();
  EXPECT_EQ(q.PopUpTo(&got, 1, milliseconds(0)), 25u);
}

}  // namespace
}  // namespace varnu::opcua
