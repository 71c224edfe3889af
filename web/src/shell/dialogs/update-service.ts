// The one update controller of a window, wired to the account snapshot: the snapshot's
// packaged flag picks the path, and its first arrival starts the quiet check.
import { useEffect } from "preact/hooks";
import { isDesktop } from "../../bridge";
import { accountStore, type AccountState } from "../account";
import { useStore } from "../store";
import { nativeUpdates } from "./api";
import { UpdateController, type UpdateState } from "./updates";

export const updates = new UpdateController(nativeUpdates);

let wired = false;

function wire(): void {
  if (wired) return;
  wired = true;
  // The browser preview has no updater: nothing is checked there.
  if (!isDesktop()) return;
  const follow = (state: AccountState) => {
    if (!state.loaded) return;
    updates.setPackaged(state.snapshot.packaged);
    void updates.quietCheck();
  };
  follow(accountStore.get());
  accountStore.subscribe(follow);
}

/** The update state; the first user in a window starts following the account. */
export function useUpdates(): UpdateState {
  useEffect(wire, []);
  return useStore(updates.store);
}
