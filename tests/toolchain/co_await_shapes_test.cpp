// The shapes of co_await that g++ 12 (Debian 12's 12.2) compiles wrongly, beside the forms
// the code writes instead, and the common forms that it compiles right
// (CONTRIBUTING.md, "co_await and temporaries"). Each faulty shape is a test that expects
// the fault from g++ 12 and none from any other compiler: when a g++ 12 stops showing it,
// the test fails, and the rule and its check (scripts/co-await-check.sh, which also reads
// this file and must find exactly the lines marked "faulty shape") can go.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <set>
#include <string>
#include <utility>

#include "test_support/run.h"

namespace {

namespace asio = boost::asio;

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
constexpr bool kGcc12 = true;
#else
constexpr bool kGcc12 = false;
#endif

// An object that knows whether it is alive: a destructor that finds it dead counts a
// second destruction. It owns nothing, so that a fault shows as a count, not a crash.
class Tracked {
 public:
  explicit Tracked(int value) : value_(value) { alive().insert(this); }
  Tracked(const Tracked& other) : value_(other.value_) { alive().insert(this); }
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() {
    if (alive().erase(this) == 0) ++destroyed_again();
  }
  int value() const { return value_; }

  static std::multiset<const Tracked*>& alive() {
    static std::multiset<const Tracked*> objects;
    return objects;
  }
  static int& destroyed_again() {
    static int count = 0;
    return count;
  }

 private:
  int value_;
};

// An aggregate, so that braces make it without a constructor.
struct Holder {
  Tracked tracked;
};

asio::awaitable<int> take(Tracked tracked) { co_return tracked.value(); }
asio::awaitable<int> take_ref(const Tracked& tracked) { co_return tracked.value(); }
asio::awaitable<int> take_holder(Holder holder) { co_return holder.tracked.value(); }
template <class Job>
asio::awaitable<int> run_job(Job job) {
  co_return job();
}
asio::awaitable<int> number(int n) { co_return n; }
int value_of(const Holder& holder) { return holder.tracked.value(); }

class CoAwaitShapesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Tracked::alive().clear();
    Tracked::destroyed_again() = 0;
  }
  // Runs the coroutine; its value, with the second destructions and the objects left
  // alive counted on the way.
  struct Outcome {
    int value;
    int destroyed_again;
    std::size_t left_alive;
  };
  Outcome run(asio::awaitable<int> shape) {
    int value = test_support::run(io_, std::move(shape));
    return {value, Tracked::destroyed_again(), Tracked::alive().size()};
  }
  // What a faulty shape gives: one object destroyed twice by g++ 12, none elsewhere.
  void expect_fault_of_gcc12(const Outcome& outcome, int value) {
    EXPECT_EQ(outcome.value, value);
    EXPECT_EQ(outcome.destroyed_again, kGcc12 ? 1 : 0)
        << (kGcc12 ? "this g++ 12 no longer destroys the temporary twice: the rule in "
                     "CONTRIBUTING.md and scripts/co-await-check.sh can go"
                   : "this compiler destroys a temporary of the co_await twice");
  }
  void expect_sound(const Outcome& outcome, int value) {
    EXPECT_EQ(outcome.value, value);
    EXPECT_EQ(outcome.destroyed_again, 0);
    EXPECT_EQ(outcome.left_alive, 0u);
  }

  asio::io_context io_;
};

// A class temporary made by braces without a constructor (an aggregate), anywhere in the
// full-expression of a co_await.
TEST_F(CoAwaitShapesTest, AnAggregateTemporaryIsDestroyedTwice) {
  auto awaiting = []() -> asio::awaitable<int> {
    co_return co_await take_holder(Holder{Tracked(1)});  // faulty shape
  };
  expect_fault_of_gcc12(run(awaiting()), 1);
}

TEST_F(CoAwaitShapesTest, AnAggregateTemporaryBesideTheAwaitIsDestroyedTwice) {
  auto awaiting = []() -> asio::awaitable<int> {
    co_return value_of(Holder{Tracked(2)}) + co_await number(1);  // faulty shape
  };
  expect_fault_of_gcc12(run(awaiting()), 3);
}

// A lambda that captures an object with a destructor by copy is such an aggregate.
TEST_F(CoAwaitShapesTest, AClosureThatCopiesAnObjectIsDestroyedTwice) {
  auto awaiting = []() -> asio::awaitable<int> {
    Tracked tracked(3);
    co_return co_await run_job([tracked] { return tracked.value(); });  // faulty shape
  };
  expect_fault_of_gcc12(run(awaiting()), 3);
}

TEST_F(CoAwaitShapesTest, AClosureWithAnInitCaptureIsDestroyedTwice) {
  auto awaiting = []() -> asio::awaitable<int> {
    co_return co_await run_job([t = Tracked(4)] { return t.value(); });  // faulty shape
  };
  expect_fault_of_gcc12(run(awaiting()), 4);
}

// A class temporary that a conditional operator yields, whichever arm is taken.
TEST_F(CoAwaitShapesTest, AConditionalTemporaryIsDestroyedTwice) {
  for (bool first : {true, false}) {
    SetUp();
    auto awaiting = [](bool first) -> asio::awaitable<int> {
      co_return co_await take(first ? Tracked(5) : Tracked(6));  // faulty shape
    };
    expect_fault_of_gcc12(run(awaiting(first)), first ? 5 : 6);
  }
}

TEST_F(CoAwaitShapesTest, AConditionalTemporaryTakenByReferenceIsDestroyedTwice) {
  auto awaiting = [](bool first) -> asio::awaitable<int> {
    co_return co_await take_ref(first ? Tracked(7) : Tracked(8));  // faulty shape
  };
  expect_fault_of_gcc12(run(awaiting(true)), 7);
}

// The same values, named first and awaited by name: sound everywhere.
TEST_F(CoAwaitShapesTest, NamedFirstTheyAreSound) {
  auto awaiting = [](bool first) -> asio::awaitable<int> {
    Holder holder{Tracked(1)};
    int sum = co_await take_holder(std::move(holder));
    Tracked tracked(2);
    auto job = [tracked] { return tracked.value(); };
    sum += co_await run_job(std::move(job));
    Tracked chosen = first ? Tracked(3) : Tracked(4);
    sum += co_await take(std::move(chosen));
    co_return sum;
  };
  expect_sound(run(awaiting(true)), 6);
}

// The forms the code writes every day: temporaries made by constructors or returned by
// calls, moved values, awaitables awaited where they are made, closures that capture by
// reference, and aggregates, closures and conditionals in a co_return without co_await.
TEST_F(CoAwaitShapesTest, TheCommonFormsAreSound) {
  auto awaiting = [](bool first) -> asio::awaitable<int> {
    int sum = co_await take(Tracked(1));
    sum += co_await take_ref(Tracked(1));
    Tracked named(1);
    sum += co_await take(named);
    sum += co_await take(std::move(named));
    sum += co_await take(Tracked(co_await number(1)));
    if (co_await number(1) == 1) sum += co_await take(Tracked(1));
    sum += co_await run_job([&named] { return named.value(); });
    Tracked chosen(first ? 1 : 2);
    sum += co_await take_ref(chosen);
    co_return sum + value_of(Holder{Tracked(1)}) + (first ? Tracked(1) : Tracked(2)).value() +
        [chosen] { return chosen.value(); }();
  };
  expect_sound(run(awaiting(true)), 11);
}

// A coroutine that declares no variable of its own and awaits in the condition of an
// `if`, `switch` or loop: g++ 12 lays its frame out wrongly and does not run its body
// (it returns nothing it computed, or stops on an illegal instruction). Run in a child
// process, which says by its exit status whether the body ran whole.
asio::awaitable<int> no_locals_awaiting_in_if() {
  if (co_await number(1) == 1) co_return 1;  // faulty shape
  co_return 0;
}
asio::awaitable<int> no_locals_awaiting_in_while() {
  while (co_await number(0) != 0) {  // faulty shape
  }
  co_return 1;
}
asio::awaitable<int> a_local_then_awaiting_in_if() {
  int wanted = 1;
  if (co_await number(1) == wanted) co_return 1;
  co_return 0;
}

// 0 when the coroutine gave 1, else 1.
void exit_with_outcome(asio::awaitable<int> (*shape)()) {
  asio::io_context io;
  std::_Exit(test_support::run(io, shape()) == 1 ? 0 : 1);
}

bool ran_whole(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
bool did_not_run_whole(int status) { return !ran_whole(status); }

TEST(CoAwaitShapesDeathTest, ACoroutineWithoutVariablesAwaitingInAConditionDoesNotRun) {
  for (auto shape : {no_locals_awaiting_in_if, no_locals_awaiting_in_while}) {
    if (kGcc12) {
      EXPECT_EXIT(exit_with_outcome(shape), did_not_run_whole, "")
          << "this g++ 12 now runs it: the rule in CONTRIBUTING.md and "
             "scripts/co-await-check.sh can go";
    } else {
      EXPECT_EXIT(exit_with_outcome(shape), ran_whole, "");
    }
  }
  EXPECT_EXIT(exit_with_outcome(a_local_then_awaiting_in_if), ran_whole, "");
}

}  // namespace
