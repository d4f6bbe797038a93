#pragma once
/// evo::Serialize_progress: notifications while settings archives are read
/// or written, one receiver per thread.

namespace evo {

/// Receives the notifications of the calling thread's archive work. An
/// instance is installed for one thread with install(); without one, the
/// shared Dummy_progress receives them. The settings archive calls
/// finished() when a record has been read or written; the other three are
/// free for longer transfers to report through.
///
/// The slot does not own the instance. Destroying an instance clears the
/// slot of the destroying thread if it holds that instance, so destroy it on
/// the thread that installed it.
class Serialize_progress {
public:
    virtual ~Serialize_progress();
    virtual void started() = 0;
    virtual void advanced() = 0;
    virtual void finished() = 0;
    virtual void abandoned() = 0;

    /// Makes `progress` the calling thread's receiver; nullptr restores the
    /// shared Dummy_progress.
    static void install(Serialize_progress* progress) noexcept;
    /// The calling thread's receiver: the installed one or the shared dummy.
    static Serialize_progress& current() noexcept;
};

/// Does nothing; the receiver of every thread that installed none.
class Dummy_progress : public Serialize_progress {
public:
    void started() override {}
    void advanced() override {}
    void finished() override {}
    void abandoned() override {}

    /// The one shared instance.
    static Dummy_progress& instance() noexcept;
};

}  // namespace evo
