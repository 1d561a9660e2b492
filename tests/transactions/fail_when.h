// A fault-injecting platform that also fails calls chosen by what they touch (the n-th write
// of a journal, the write of one target), which call counts alone cannot single out.
#pragma once

#include <functional>

#include "testing/doubles/fault_injection.h"

namespace tarvels::txntest {

class FailWhen : public platform::FaultInjectingPlatform {
  public:
    // Returns the errno to fail with, or 0 to let the call through.
    using Rule = std::function<int(platform::Op, const std::filesystem::path&)>;

    FailWhen() : FaultInjectingPlatform(platform::native()) {}
    void rule(Rule r) { rule_ = std::move(r); }

    platform::SysStatus write_file_synced(const std::filesystem::path& p,
                                          std::string_view bytes) const override {
        if (int e = check(platform::Op::WriteFileSynced, p)) return failed("write", p, e);
        return FaultInjectingPlatform::write_file_synced(p, bytes);
    }
    // A file written piece by piece (a restored or applied content) fails at its opening.
    platform::SysResult<std::unique_ptr<platform::FileWriter>> create_file(
        const std::filesystem::path& p) const override {
        if (int e = check(platform::Op::WriteFileSynced, p)) {
            return std::unexpected(platform::SysError{"open", p.string(), e});
        }
        return FaultInjectingPlatform::create_file(p);
    }
    platform::SysStatus replace_file(const std::filesystem::path& from,
                                     const std::filesystem::path& to) const override {
        if (int e = check(platform::Op::ReplaceFile, to)) return failed("rename", to, e);
        return FaultInjectingPlatform::replace_file(from, to);
    }
    platform::SysStatus remove_file(const std::filesystem::path& p) const override {
        if (int e = check(platform::Op::RemoveFile, p)) return failed("unlink", p, e);
        return FaultInjectingPlatform::remove_file(p);
    }

  private:
    int check(platform::Op op, const std::filesystem::path& p) const {
        return rule_ ? rule_(op, p) : 0;
    }
    static platform::SysStatus failed(const char* op, const std::filesystem::path& p, int e) {
        return std::unexpected(platform::SysError{op, p.string(), e});
    }
    Rule rule_;
};

}  // namespace tarvels::txntest
