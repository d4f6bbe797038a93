// In-process servers write their certificate file into the working
// directory: give the whole run a fresh one, so that no stray file lands in
// the checkout and each test sees only the files it made.
#include <stdexcept>

#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "integration/server_process.hpp"

namespace {

class Temp_cwd : public testing::Environment {
public:
    void SetUp() override {
        previous_ = boost::filesystem::current_path().string();
        dir_ = glimra_test::make_temp_dir();
        if (::chdir(dir_.c_str()) != 0) throw std::runtime_error("chdir " + dir_);
    }
    void TearDown() override {
        if (::chdir(previous_.c_str()) != 0) return;
        boost::system::error_code ignored;
        boost::filesystem::remove_all(dir_, ignored);
    }

private:
    std::string previous_, dir_;
};

const testing::Environment* const temp_cwd = testing::AddGlobalTestEnvironment(new Temp_cwd);

}  // namespace
