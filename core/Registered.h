#pragma once

#include <atomic>

// The one implementation of an interface that a higher layer registers for the rest of
// the process (kept, not owned; registered once at start-up, before other threads run).
// Until then Get gives an object of the interface itself, whose members are the
// behaviour without a registration. Use as a base: class Peers : public Registered<Peers>.
template <typename Interface> class Registered
{
  public:
    static void Register(Interface& implementation) { registered.store(&implementation); }

    static Interface& Get()
    {
        if (Interface* implementation = registered.load())
            return *implementation;
        static Interface none;
        return none;
    }

  private:
    static inline std::atomic<Interface*> registered{nullptr};
};
