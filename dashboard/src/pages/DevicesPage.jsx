// The inventory: the group tree beside a filtered, sorted, paged device table
// with bulk actions. The filters live in the page's address (group, q,
// status, type). The whole list and the tree come in two calls; filtering,
// sorting and paging run in the browser, so a large inventory costs no
// request per row or per page.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { Link, useNavigate, useSearchParams } from 'react-router-dom';
import { FolderTree, Pencil, Plus, Trash2 } from 'lucide-react';
import { clientMessage } from '../api/client.js';
import { devicesApi, groupsApi } from '../api/endpoints.js';
import Choice from '../components/Choice.jsx';
import DataTable from '../components/DataTable.jsx';
import { FormError } from '../components/FormParts.jsx';
import SensorStatus from '../components/SensorStatus.jsx';
import DevicesDialog from '../devices/DevicesDialog.jsx';
import { DEVICE_STATUSES, DEVICE_TYPES } from '../devices/deviceTypes.js';
import GroupTree from '../devices/GroupTree.jsx';
import { ALL, filterDevices, findGroup, groupChoices, searchText, subtreeIds, worstStatus } from '../devices/tree.js';
import '../devices/devices.css';

const PAGE_SIZE = 15;
const NO_GROUPS = [];

// The page's filters from its address.
function useFilters() {
  const [params, setParams] = useSearchParams();
  const filters = {
    group: params.get('group') || ALL,
    q: params.get('q') || '',
    status: params.get('status') || '',
    type: params.get('type') || '',
  };
  const setFilter = useCallback(
    (key, value) =>
      setParams(
        (prev) => {
          const next = new URLSearchParams(prev);
          if (!value || (key === 'group' && value === ALL)) next.delete(key);
          else next.set(key, value);
          return next;
        },
        { replace: true },
      ),
    [setParams],
  );
  return [filters, setFilter];
}

const lastSeen = (t) => (t ? new Date(t).toLocaleString() : '—');

export default function DevicesPage() {
  const navigate = useNavigate();
  const [filters, setFilter] = useFilters();
  const [devices, setDevices] = useState(null);
  const [roots, setRoots] = useState(null);
  const tree = roots || NO_GROUPS;
  const [loadError, setLoadError] = useState('');
  const [selected, setSelected] = useState(() => new Set());
  const [drawer, setDrawer] = useState(false);
  const [dialog, setDialog] = useState(null);

  // Both requests go out together; each answer shows as soon as it is in,
  // so the table does not wait for the tree.
  const load = useCallback(async () => {
    const failed = (err) => {
      setLoadError(clientMessage(err));
      throw err;
    };
    const list = devicesApi.list().then((l) => setDevices(Array.isArray(l) ? l : []), failed);
    const groups = groupsApi.tree().then((r) => setRoots(Array.isArray(r) ? r : []), failed);
    const outcome = await Promise.allSettled([list, groups]);
    if (outcome.every((o) => o.status === 'fulfilled')) setLoadError('');
  }, []);

  useEffect(() => {
    load();
  }, [load]);

  const group = filters.group !== ALL ? findGroup(tree, filters.group) : null;
  const groupIds = useMemo(() => (group ? subtreeIds(group) : null), [group]);
  const texts = useMemo(() => (devices || []).map(searchText), [devices]);
  const rows = useMemo(
    () => filterDevices(devices || [], { groups: groupIds, q: filters.q, status: filters.status, type: filters.type }, texts),
    [devices, texts, groupIds, filters.q, filters.status, filters.type],
  );
  const filterKey = `${filters.group}|${filters.q}|${filters.status}|${filters.type}`;
  useEffect(() => setSelected(new Set()), [filterKey]);

  const allGroups = useMemo(() => groupChoices(tree), [tree]);
  const rootStatus = useMemo(() => worstStatus(devices), [devices]);

  const close = useCallback(() => setDialog(null), []);
  const done = useCallback(() => {
    setDialog(null);
    load();
  }, [load]);

  const toggleRow = (id, on) =>
    setSelected((s) => {
      const next = new Set(s);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });
  const allChosen = rows.length > 0 && rows.every((d) => selected.has(d.id));
  const chooseAll = (on) => setSelected(on ? new Set(rows.map((d) => d.id)) : new Set());

  const selectNode = (id) => {
    setFilter('group', id);
    setDrawer(false);
  };

  const columns = useMemo(
    () => [
      {
        key: 'select',
        header: (
          <input
            type="checkbox"
            aria-label="Select all devices in this view"
            checked={allChosen}
            onChange={(e) => chooseAll(e.target.checked)}
          />
        ),
        render: (d) => (
          <input
            type="checkbox"
            aria-label={`Select ${d.name}`}
            checked={selected.has(d.id)}
            onClick={(e) => e.stopPropagation()}
            onChange={(e) => toggleRow(d.id, e.target.checked)}
          />
        ),
      },
      {
        key: 'name',
        header: 'Name',
        sortValue: (d) => d.name,
        render: (d) => (
          <Link to={`/devices/${d.id}`} onClick={(e) => e.stopPropagation()}>
            {d.name}
          </Link>
        ),
      },
      { key: 'address', header: 'Address', sortValue: (d) => d.address, render: (d) => d.address },
      { key: 'type', header: 'Type', sortValue: (d) => d.device_type ?? '', render: (d) => d.device_type || '—' },
      {
        key: 'status',
        header: 'Status',
        sortValue: (d) => d.status,
        render: (d) => <SensorStatus status={d.status} showReason={false} />,
      },
      { key: 'seen', header: 'Last Seen', render: (d) => lastSeen(d.last_seen) },
      {
        key: 'actions',
        header: 'Actions',
        render: (d) => (
          <span className="row-actions" onClick={(e) => e.stopPropagation()}>
            <button type="button" className="icon-button" aria-label={`Edit ${d.name}`} onClick={() => setDialog({ kind: 'editDevice', device: d })}>
              <Pencil size={16} aria-hidden="true" />
            </button>
            <button type="button" className="icon-button" aria-label={`Delete ${d.name}`} onClick={() => setDialog({ kind: 'deleteDevice', device: d })}>
              <Trash2 size={16} aria-hidden="true" />
            </button>
          </span>
        ),
      },
    ],
    [selected, allChosen, rows],
  );

  const viewName = group ? group.name : 'All devices';
  const noDevicesAtAll = devices !== null && devices.length === 0 && !group;
  const empty = noDevicesAtAll ? (
    <>
      No devices yet. Try the <Link to="/setup">guided setup</Link> or click “Add Device”.
    </>
  ) : (
    'No devices match this view.'
  );


  return (
    <section className="devices-page">
      <header className="page-head">
        <h1>Devices</h1>
        <div className="page-head-actions">
          <button type="button" className="button groups-toggle" aria-expanded={drawer} onClick={() => setDrawer((v) => !v)}>
            <FolderTree size={16} aria-hidden="true" /> Groups
          </button>
          <button type="button" className="button button-primary" onClick={() => setDialog({ kind: 'addDevice' })}>
            <Plus size={16} aria-hidden="true" /> Add Device
          </button>
        </div>
      </header>
      {loadError && <FormError text={`Error: ${loadError}`} />}
      <div className="devices-layout">
        {drawer && <div className="drawer-backdrop" aria-hidden="true" onClick={() => setDrawer(false)} />}
        <GroupTree tree={tree} group={group} rootStatus={rootStatus} open={drawer} onSelect={selectNode} onDialog={setDialog} />
        <div className="devices-main">
          <div className="table-toolbar">
            <h2 className="view-name">
              {viewName} · {rows.length}
            </h2>
            <input
              type="search"
              aria-label="Search devices"
              placeholder="Search devices…"
              value={filters.q}
              onChange={(e) => setFilter('q', e.target.value)}
            />
            <Choice
              aria-label="Status"
              options={DEVICE_STATUSES}
              value={filters.status}
              onChange={(v) => setFilter('status', v)}
              noneLabel="All statuses"
            />
            <Choice aria-label="Type" options={DEVICE_TYPES} value={filters.type} onChange={(v) => setFilter('type', v)} noneLabel="All types" />
          </div>
          {selected.size > 0 && (
            <div className="bulk-bar" role="region" aria-label="Selection">
              <span>{selected.size} selected</span>
              <button type="button" className="button" onClick={() => setDialog({ kind: 'bulkMove' })}>
                Move to group
              </button>
              <button type="button" className="button button-danger" onClick={() => setDialog({ kind: 'bulkDelete' })}>
                Delete
              </button>
            </div>
          )}
          {(devices === null || (filters.group !== ALL && roots === null)) && !loadError ? (
            <div className="loading" role="status">
              Loading...
            </div>
          ) : (
            <DataTable
              columns={columns}
              rows={rows}
              pageKey={filterKey}
              pageSize={PAGE_SIZE}
              emptyText={empty}
              onRowClick={(d) => navigate(`/devices/${d.id}`)}
            />
          )}
        </div>
      </div>
      {dialog && (
        <DevicesDialog
          dialog={dialog}
          tree={tree}
          allGroups={allGroups}
          group={group}
          selected={selected}
          devices={devices}
          close={close}
          done={done}
          reload={load}
          afterBulk={() => setSelected(new Set())}
          deselect={(ids) =>
            setSelected((s) => {
              const next = new Set(s);
              for (const id of ids) next.delete(id);
              return next;
            })
          }
          selectAll={() => setFilter('group', ALL)}
        />
      )}
    </section>
  );
}
