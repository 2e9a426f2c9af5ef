#pragma once
// An unbounded first-in-first-out channel with one sending end and one receiving end. The queue
// ends for the receiver once the sending end is gone and every item sent before has been taken;
// a send fails once the receiving end is gone.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kiv::player_addon {

template <class T>
class RequestQueue {
    struct State {
        std::mutex mutex;
        std::condition_variable itemsChanged;
        std::deque<T> items;
        bool senderAlive = true;
        bool receiverAlive = true;
    };

  public:
    class Sender {
      public:
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) noexcept = delete;
        ~Sender() {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                state_->senderAlive = false;
            }
            state_->itemsChanged.notify_one();
        }

        // Hands the item back when the receiving end is gone.
        std::optional<T> send(T item) {
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->receiverAlive) return std::optional<T>(std::move(item));
                state_->items.push_back(std::move(item));
            }
            state_->itemsChanged.notify_one();
            return std::nullopt;
        }

      private:
        friend class RequestQueue;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    class Receiver {
      public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = delete;
        ~Receiver() {
            if (!state_) return;
            std::deque<T> left;
            {
                std::lock_guard lock(state_->mutex);
                state_->receiverAlive = false;
                left.swap(state_->items);
            }
            // Items nobody will take are destroyed here, outside the lock.
        }

        // Blocks for the next item; nothing once the queue has ended.
        std::optional<T> receive() {
            std::unique_lock lock(state_->mutex);
            state_->itemsChanged.wait(lock, [&] { return !state_->items.empty() || !state_->senderAlive; });
            if (state_->items.empty()) return std::nullopt;
            std::optional<T> item(std::move(state_->items.front()));
            state_->items.pop_front();
            return item;
        }

      private:
        friend class RequestQueue;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace kiv::player_addon
