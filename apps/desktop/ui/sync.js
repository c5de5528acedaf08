// The header's sync line: per account, what its sync is doing, in words, with the counts of
// the phase as they move. The phase comes from sync.status (read at start and again, at most
// once a second, after a change of the mailbox or the accounts); the counts from each
// orvel://progress event of a sync, the progress the runtime reports as it goes, so that a
// long first sync shows its pace and not only its start.
(function () {
  "use strict";
  const $ = (id) => document.getElementById(id);
  // The status's phases and the progress events' labels of them, by what each one does.
  const kWords = {
    profile: "reading the account",
    ids: "listing the mailbox, the Inbox's headers and recent bodies first",
    metadata: "fetching headers",
    sent_scan: "scanning Sent mail",
    bodies: "fetching the bodies of recent Inbox mail",
    steady: "up to date",
    reconcile: "checking the mailbox against the server",
    paused: "paused",
    error: "stopped by an error",
  };
  // "SentScan" is the progress label of "sent_scan".
  const phaseOf = (label) => String(label).replace(/([a-z])([A-Z])/g, "$1_$2").toLowerCase();
  const kSeen = 200;       // header texts kept for the tests to read
  const seen = [];
  const accounts = new Map();  // account id -> { phase, done, total, error }

  function show() {
    const el = $("sync");
    if (!el) return;
    const parts = [];
    for (const [id, a] of [...accounts.entries()].sort((x, y) => x[0] - y[0])) {
      let text = "account " + id + ": " + (kWords[a.phase] || "syncing");
      if (a.total > 0) text += " " + a.done + " / " + a.total;
      // The listing's count stands still while the Inbox's headers come in: they count too.
      if (a.phase === "ids" && a.headers) {
        text += ", headers " + a.headers.done + " / " + a.headers.total;
      }
      // A refused sign-in no retry mends: it says what does.
      if (a.error === "AUTH_REAUTH_REQUIRED") {
        text += "; Google refused its sign-in: reconnect it with account.reconnect " +
                JSON.stringify({ accountId: id });
      } else if (a.error) {
        text += "; waiting to retry after " + a.error;
      }
      parts.push(text);
    }
    const text = parts.length ? parts.join("; ") : "no account";
    if (el.textContent === text) return;
    el.textContent = text;
    seen.push(text);
    if (seen.length > kSeen) seen.shift();
  }

  function readStatus() {
    due = 0;
    window.orvel.op("sync.status", {}).then((value) => {
      for (const one of (value && value.accounts) || []) {
        const id = one.accountId;
        const before = accounts.get(id) || {};
        const progress = one.progress && typeof one.progress === "object" ? one.progress : null;
        // A phase the status left for another drops the counts of the one before.
        const same = before.phase === one.phase;
        accounts.set(id, {
          phase: one.phase,
          done: progress ? progress.done : same ? before.done : 0,
          total: progress ? progress.total : same ? before.total : 0,
          error: typeof one.error === "string" ? one.error : null,
          headers: same ? before.headers : null,
        });
      }
      show();
    }, () => {});
  }
  let due = 0;
  function soon() {
    if (!due) due = setTimeout(readStatus, 1000);
  }

  function progressed(payload) {
    if (!payload || payload.accountId == null) return;
    const before = accounts.get(payload.accountId) || {};
    // Headers fetched inside the listing come as a job of their own beside the sync's.
    if (payload.kind === "backfill") {
      const headers = { done: payload.done, total: payload.total };
      accounts.set(payload.accountId, { ...before, headers });
      show();
      return;
    }
    if (payload.kind !== "sync") return;
    const phase = phaseOf(payload.phase);
    accounts.set(payload.accountId, {
      phase,
      done: payload.done,
      total: payload.total,
      error: before.error || null,
      headers: before.phase === phase ? before.headers : null,
    });
    show();
    soon();
  }

  function changed(payload) {
    const topics = payload && Array.isArray(payload.topics) ? payload.topics : [];
    if (topics.some((t) => t === "sync" || t === "account" || t === "thread")) soon();
  }

  globalThis.orvelSyncSeen = function () { return seen.slice(); };
  if (!window.orvel) return;
  window.orvel.listen("orvel://progress", progressed);
  window.orvel.listen("orvel://changed", changed);
  readStatus();
})();
