#include "storage/audit.h"

#include <array>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

namespace quorvel {

AuditSigner local_signer() {
    AuditSigner signer;
    if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_name != nullptr) {
        signer.person = pw->pw_name;
    } else if (const char* user = std::getenv("USER"); user != nullptr) {
        signer.person = user;
    }
    std::array<char, 256> host{};
    if (gethostname(host.data(), host.size() - 1) == 0) {
        signer.workstation = host.data();
    }
    return signer;
}

std::string audit_hash(std::string_view, std::string_view, std::string_view,
                       std::optional<std::string_view>, std::string_view, const AuditSigner&) {
    return std::string(AUDIT_HASH_SIZE, '\0');
}

ChainChecker::ChainChecker(std::string chart_name) {
    check_.chart_name = std::move(chart_name);
}

void ChainChecker::add_row(std::int64_t, std::string_view, std::optional<std::string_view>,
                           std::string_view, const AuditRecord*) {
    ++check_.changes;
}

void ChainChecker::add_orphan(const AuditRecord& record) {
    orphans_.push_back(record);
}

ChainCheck ChainChecker::finish() {
    return check_;
}

std::string describe_checks(const std::vector<ChainCheck>&) {
    return {};
}

}  // namespace quorvel
