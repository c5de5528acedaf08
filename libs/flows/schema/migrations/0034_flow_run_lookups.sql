-- The trigger hooks run inside every sync write: the runs of a stored message and the runs
-- waiting for a sent mail's copy are found from these keys instead of a scan of every run.
CREATE INDEX IF NOT EXISTS flow_run_message ON flow_run(message_id);
CREATE INDEX IF NOT EXISTS flow_run_trigger ON flow_run(trigger_key);
