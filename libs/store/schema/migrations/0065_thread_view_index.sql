-- The thread index keeps one index per order its readers walk. The count columns ride on the
-- section's own index (ci_view), which takes the place of the narrow count index beside it.
DROP INDEX IF EXISTS ci_counts;
DROP INDEX IF EXISTS ci_view;
CREATE INDEX ci_view ON conv_index(placement, in_inbox, last_message_at DESC, account_id, unread,
  starred, pinned, tracked, urgent, snoozed_until, cluster_id);
