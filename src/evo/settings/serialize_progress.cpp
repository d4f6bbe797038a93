#include "evo/settings/serialize_progress.hpp"

namespace evo {

namespace {

// A plain thread-local slot: each thread sees only its own receiver, and a
// thread that ends needs no clean-up because the slot owns nothing.
thread_local Serialize_progress* installed = nullptr;

}  // namespace

Serialize_progress::~Serialize_progress() {
    if (installed == this) installed = nullptr;
}

void Serialize_progress::install(Serialize_progress* progress) noexcept { installed = progress; }

Serialize_progress& Serialize_progress::current() noexcept {
    return installed ? *installed : Dummy_progress::instance();
}

Dummy_progress& Dummy_progress::instance() noexcept {
    static Dummy_progress dummy;
    return dummy;
}

}  // namespace evo
