-- The launcher badge counts the unread inbox after every committed write; this index holds
-- only those rows, so the count reads a few thousand entries instead of the whole mailbox.
CREATE INDEX IF NOT EXISTS ci_unread_inbox ON conv_index(account_id, placement, urgent,
                                                         cluster_id)
  WHERE in_inbox = 1 AND unread = 1;
