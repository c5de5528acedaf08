-- What other areas read of this area's tables: every column, in the table's order.
CREATE TEMP VIEW v_llm_call AS SELECT
  id, task, provider, model, account_id, context_group_id, input_tokens, output_tokens,
  cache_read, cache_write, cost_micro_usd, status, lane, created_at
FROM llm_call;
