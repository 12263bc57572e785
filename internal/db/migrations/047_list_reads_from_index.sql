-- Speeds up the device list, the tree and the group list of a tenant: the two
-- list procedures read a tenant's devices or groups in (name, id) order, which
-- the indexes on (tenant_id, name, id) already give. The plan made once for
-- any tenant still sorted every row (the planner prices a sort of its
-- average tenant below walking the index), and sorting by the text
-- collation was most of a call of thousands of rows. A sort is now priced so
-- that the index order is always taken when an index gives it; where none
-- does, the rows are still sorted. The procedures and their results do not
-- change.
ALTER FUNCTION "device-rall"(UUID) SET enable_sort = off;
ALTER FUNCTION "group-rall"(UUID) SET enable_sort = off;
