#include "printer/port_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/fd.hpp"
#include "support/doubles.hpp"

namespace pellcove {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

class PortWriter : public testing::Test {
 protected:
  TempDir temp;
  std::filesystem::path folder = temp.path() / "Print";
  std::filesystem::path port = folder / "pellcove-print.pdf";
  std::filesystem::path job = temp.write("job.pdf", "%PDF-1.4 the whole job %%EOF\n");
  std::atomic<int> waits{0};
  std::atomic<bool> cancel{false};
  PortWriterHooks hooks{[this] { return cancel.load(); }, [this] { ++waits; }, 10ms};

  void SetUp() override { std::filesystem::create_directory(folder); }

  Result<void> deliver() {
    const Fd input(::open(job.c_str(), O_RDONLY | O_CLOEXEC));
    return deliver_print_job(input.get(), folder, hooks);
  }
  // Everything in the print folder but the port file.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path() != port) names.push_back(entry.path().filename().string());
    }
    return names;
  }
};

TEST_F(PortWriter, JobLandsWholeAndWritableByEveryUser) {
  ::umask(022);
  ASSERT_TRUE(deliver());
  EXPECT_EQ(test::read_text(port), "%PDF-1.4 the whole job %%EOF\n");
  struct stat info {};
  ASSERT_EQ(::stat(port.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0666u);
  EXPECT_EQ(info.st_nlink, 1u);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(waits, 0);
}

TEST_F(PortWriter, WaitsForTheWaitingDocumentToBeTakenInsteadOfReplacingIt) {
  temp.write("Print/pellcove-print.pdf", "the earlier document");
  std::thread intake([&] {
    while (waits == 0) std::this_thread::sleep_for(1ms);
    // Still the earlier document while the new job waits.
    EXPECT_EQ(test::read_text(port), "the earlier document");
    std::filesystem::rename(port, temp.path() / "taken.pdf");
  });
  ASSERT_TRUE(deliver());
  intake.join();
  EXPECT_EQ(test::read_text(temp.path() / "taken.pdf"), "the earlier document");
  EXPECT_EQ(test::read_text(port), "%PDF-1.4 the whole job %%EOF\n");
  EXPECT_EQ(waits, 1);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PortWriter, CancelledWhileALinkHoldsThePortNameLeavesEverythingAsItWas) {
  const auto victim = temp.write("victim", "keep");
  std::filesystem::create_symlink(victim, port);
  std::thread canceller([&] {
    while (waits == 0) std::this_thread::sleep_for(1ms);
    cancel = true;
  });
  EXPECT_FALSE(deliver());
  canceller.join();
  EXPECT_EQ(test::read_text(victim), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(port));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PortWriter, APrintFolderThatIsALinkOrMissingIsRefused) {
  const auto elsewhere = temp.path() / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  std::filesystem::remove(folder);
  EXPECT_FALSE(deliver());
  std::filesystem::create_directory_symlink(elsewhere, folder);
  EXPECT_FALSE(deliver());
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

}  // namespace
}  // namespace pellcove
