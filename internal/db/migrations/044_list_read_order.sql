-- Speeds up the device list, the tree and the group list of a tenant: the
-- two list procedures read a tenant's devices or groups ordered by name and
-- id, which sorted every row by its collation on each call (most of the
-- call's time for thousands of rows). With these indexes the rows come out of
-- the index already in that order.
CREATE INDEX IF NOT EXISTS idx_devices_tenant_name ON devices (tenant_id, name, id);
CREATE INDEX IF NOT EXISTS idx_device_groups_tenant_name ON device_groups (tenant_id, name, id);

-- The procedures plan their read once for any tenant: the plan for one
-- tenant's own row count preferred a sort over a small tenant's rows, and
-- planning anew on every call cost more than the read itself. The plan on the
-- index above suits every tenant size. The procedures' results do not change.
ALTER FUNCTION "device-rall"(UUID) SET plan_cache_mode = force_generic_plan;
ALTER FUNCTION "group-rall"(UUID) SET plan_cache_mode = force_generic_plan;
