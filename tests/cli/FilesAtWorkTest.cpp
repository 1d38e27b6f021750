#include "cli/FilesAtWork.h"

#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrane::cli {
namespace {

using Hold = FilesAtWork::Hold;

constexpr platform::FileIdentity A{1, 10};
constexpr platform::FileIdentity B{1, 11};
constexpr platform::FileIdentity C{1, 12}; // what a save by rename leaves under A's name

// Whether what a worker opened may show another worker's save of the same file: not when that
// save ended after the opening began, whether or not the worker had to wait for it.
TEST(FilesAtWork, AFileOpenedBeforeAnotherWorkerEndedWithItIsOpenedAnew) {
    FilesAtWork files;
    {
        Hold only(files);
        EXPECT_TRUE(only.Opened(A));
        EXPECT_TRUE(only.Opened(A)) << "opened anew while it had it";
    }
    {
        Hold later(files);
        EXPECT_TRUE(later.Opened(A)) << "begun after the other had ended";
    }
    auto first = std::make_unique<Hold>(files);
    ASSERT_TRUE(first->Opened(A));
    Hold second(files); // opens A while the first still works on it
    Hold other(files);
    first.reset(); // and only takes it once the first has saved it and ended
    EXPECT_TRUE(other.Opened(B)) << "another file";
    EXPECT_FALSE(second.Opened(A));
    // Opened anew, the name led to the file the first one's save put there.
    EXPECT_TRUE(second.Opened(C));
    Hold third(files);
    EXPECT_TRUE(third.Opened(A)) << "given back once the second moved on to the file it opened";
}

TEST(FilesAtWork, AWorkerWaitsOutsideItsTurnWhileAnotherHasTheFile) {
    FilesAtWork files;
    auto first = std::make_unique<Hold>(files);
    ASSERT_TRUE(first->Opened(A));
    std::mutex mutex;
    std::vector<bool> told;
    std::promise<void> waiting;
    bool fresh = true;
    std::thread second([&] {
        Hold hold(files, [&](bool waits) {
            {
                const std::lock_guard lock(mutex);
                told.push_back(waits);
            }
            if (waits)
                waiting.set_value();
        });
        fresh = hold.Opened(A);
    });
    waiting.get_future().wait();
    first.reset();
    second.join();
    EXPECT_FALSE(fresh) << "it waited for the other's save";
    EXPECT_EQ(told, (std::vector<bool>{true, false}));
}

} // namespace
} // namespace kestrane::cli
