// What a search asks of an open list. A search knows the list it takes its states from
// through this interface alone: entries go in with `push` and come out with `pop`, in
// the list's own order (best first, first in first out, last in first out). The entry
// type is the list's parameter: a store id, a state, or an entry with a priority
// (search/open_list_entries.hpp). The lists: open_list_heap.hpp, open_list_bounded.hpp,
// open_list_fifo.hpp, open_list_stack.hpp.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <utility>

namespace quorvane::search {

// An open list of `L::Entry`s. `push` hands back the entry that no longer fits, which
// only a bounded list has (the new entry or the one it displaced): the search lets go
// of what that entry holds. `pop` gives the next entry, or nothing once the list is
// empty.
template <class L>
concept OpenList = requires(L& list, const L& held, typename L::Entry entry) {
    { list.push(std::move(entry)) } -> std::same_as<std::optional<typename L::Entry>>;
    { list.pop() } -> std::same_as<std::optional<typename L::Entry>>;
    { held.size() } -> std::same_as<std::size_t>;
    { held.empty() } -> std::same_as<bool>;
};

}  // namespace quorvane::search
