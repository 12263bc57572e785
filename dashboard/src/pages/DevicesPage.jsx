// The inventory: the group tree beside a filtered, sorted, paged device table
// with bulk actions. The filters live in the page's address (group, q,
// status, type). The whole list and the tree come in two calls; filtering,
// sorting and paging run in the browser, so a large inventory costs no
// request per row or per page.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { Link, useNavigate, useSearchParams } from 'react-router-dom';
import { ChevronDown, ChevronRight, FolderTree, Pencil, Plus, Trash2 } from 'lucide-react';
import { clientMessage } from '../api/client.js';
import { devicesApi, groupsApi } from '../api/endpoints.js';
import DataTable from '../components/DataTable.jsx';
import Labeled from '../components/Labeled.jsx';
import Modal, { ConfirmAction, DialogActions } from '../components/Modal.jsx';
import SensorStatus from '../components/SensorStatus.jsx';
import StatusDot from '../components/StatusDot.jsx';
import { useAction } from '../components/useAction.js';
import DeviceForm from '../devices/DeviceForm.jsx';
import { deviceBody, saveDevice } from '../devices/save.js';
import { DEVICE_STATUSES, DEVICE_TYPES } from '../devices/deviceTypes.js';
import { ALL, filterDevices, findGroup, groupChoices, searchText, subtreeIds, worstStatus } from '../devices/tree.js';
import '../devices/devices.css';
import { FormError } from '../components/FormParts.jsx';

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

function TreeNode({ node, depth, selected, onSelect, collapsed, onToggle }) {
  const kids = node.children || [];
  const open = !collapsed.has(node.id);
  return (
    <li>
      <div className={`tree-row${selected === node.id ? ' selected' : ''}`} style={{ paddingLeft: `${depth * 14}px` }}>
        {kids.length > 0 ? (
          <button
            type="button"
            className="tree-toggle"
            aria-label={open ? `Collapse ${node.name}` : `Expand ${node.name}`}
            aria-expanded={open}
            onClick={() => onToggle(node.id)}
          >
            {open ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
          </button>
        ) : (
          <span className="tree-toggle" />
        )}
        <button
          type="button"
          className="tree-node"
          aria-current={selected === node.id ? 'true' : undefined}
          onClick={() => onSelect(node.id)}
        >
          <StatusDot status={node.status} />
          <span>
            {node.name}
            {node.device_count > 0 ? ` (${node.device_count})` : ''}
          </span>
        </button>
      </div>
      {kids.length > 0 && open && (
        <ul className="tree-list">
          {kids.map((c) => (
            <TreeNode key={c.id} node={c} depth={depth + 1} selected={selected} onSelect={onSelect} collapsed={collapsed} onToggle={onToggle} />
          ))}
        </ul>
      )}
    </li>
  );
}

const coordText = (v) => (v === null || v === undefined ? '' : String(v));

function numberOrNull(text) {
  const t = String(text ?? '').trim();
  return t === '' ? null : Number(t);
}

function GroupForm({ title, parentName, initial = {}, onSubmit, onClose }) {
  const [name, setName] = useState(initial.name ?? '');
  const [location, setLocation] = useState(initial.location ?? '');
  const [lat, setLat] = useState(coordText(initial.latitude));
  const [lon, setLon] = useState(coordText(initial.longitude));
  const { busy, error, setError, run } = useAction();

  function submit(e) {
    e.preventDefault();
    if (!name.trim()) {
      setError('Name is required.');
      return;
    }
    const latitude = numberOrNull(lat);
    const longitude = numberOrNull(lon);
    if (Number.isNaN(latitude) || Number.isNaN(longitude)) {
      setError('Latitude and longitude must be numbers (decimal degrees).');
      return;
    }
    run(() => onSubmit({ name: name.trim(), location: location.trim(), latitude, longitude }));
  }

  return (
    <Modal title={title} onClose={onClose}>
      <form className="form-stack" onSubmit={submit} noValidate>
        {parentName && <p className="muted">Under: {parentName}</p>}
        <Labeled label="Group name">
          <input value={name} placeholder="Client A — Main Office" onChange={(e) => setName(e.target.value)} />
        </Labeled>
        <Labeled label="Location label (optional)" help="A human name for the site, e.g. “Denver DC”. Not geocoded.">
          <input value={location} onChange={(e) => setLocation(e.target.value)} />
        </Labeled>
        <div className="field-pair">
          <Labeled label="Latitude" help="Decimal degrees">
            <input value={lat} inputMode="decimal" onChange={(e) => setLat(e.target.value)} />
          </Labeled>
          <Labeled label="Longitude" help="Decimal degrees">
            <input value={lon} inputMode="decimal" onChange={(e) => setLon(e.target.value)} />
          </Labeled>
        </div>
        <FormError text={error} />
        <DialogActions onCancel={onClose} busy={busy} busyLabel="Saving..." label="Save" />
      </form>
    </Modal>
  );
}

// A destination choice ("Root / ungrouped" or a group) and a move button.
function MoveDialog({ title, choices, initial, onSubmit, onClose }) {
  const [dest, setDest] = useState(initial ?? '');
  const { busy, error, run } = useAction();

  function submit(e) {
    e.preventDefault();
    run(() => onSubmit(dest || null));
  }

  return (
    <Modal title={title} onClose={onClose}>
      <form className="form-stack" onSubmit={submit}>
        <Labeled label="Destination">
          <select value={dest} onChange={(e) => setDest(e.target.value)}>
            <option value="">Root / ungrouped</option>
            {choices.map((g) => (
              <option key={g.value} value={g.value}>
                {g.label}
              </option>
            ))}
          </select>
        </Labeled>
        <FormError text={error} />
        <DialogActions onCancel={onClose} busy={busy} busyLabel="Moving..." label="Move" />
      </form>
    </Modal>
  );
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
  const [collapsed, setCollapsed] = useState(() => new Set());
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

  const treePanel = (
    <aside className={`tree-panel${drawer ? ' open' : ''}`} aria-label="Groups">
      <div className="tree-actions">
        <button type="button" className="button" onClick={() => setDialog({ kind: 'newGroup', parent: null })}>
          <Plus size={14} aria-hidden="true" /> New group
        </button>
        <button type="button" className="button" disabled={!group} onClick={() => setDialog({ kind: 'newGroup', parent: group })}>
          Subgroup
        </button>
      </div>
      <ul className="tree-list">
        <li>
          <div className={`tree-row${!group ? ' selected' : ''}`}>
            <span className="tree-toggle" />
            <button type="button" className="tree-node" aria-current={!group ? 'true' : undefined} onClick={() => selectNode(ALL)}>
              <StatusDot status={rootStatus} />
              <span>All devices</span>
            </button>
          </div>
          <ul className="tree-list">
            {tree.map((n) => (
              <TreeNode
                key={n.id}
                node={n}
                depth={1}
                selected={group?.id}
                onSelect={selectNode}
                collapsed={collapsed}
                onToggle={(id) =>
                  setCollapsed((c) => {
                    const next = new Set(c);
                    if (next.has(id)) next.delete(id);
                    else next.add(id);
                    return next;
                  })
                }
              />
            ))}
          </ul>
        </li>
      </ul>
      {group && (
        <div className="tree-actions">
          <button type="button" className="button" onClick={() => setDialog({ kind: 'editGroup', group })}>
            Rename
          </button>
          <button type="button" className="button" onClick={() => setDialog({ kind: 'moveGroup', group })}>
            Move
          </button>
          <button type="button" className="button button-danger" onClick={() => setDialog({ kind: 'deleteGroup', group })}>
            Delete
          </button>
        </div>
      )}
    </aside>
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
        {treePanel}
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
            <select aria-label="Status" value={filters.status} onChange={(e) => setFilter('status', e.target.value)}>
              <option value="">All statuses</option>
              {DEVICE_STATUSES.map((s) => (
                <option key={s.value} value={s.value}>
                  {s.label}
                </option>
              ))}
            </select>
            <select aria-label="Type" value={filters.type} onChange={(e) => setFilter('type', e.target.value)}>
              <option value="">All types</option>
              {DEVICE_TYPES.map((t) => (
                <option key={t.value} value={t.value}>
                  {t.label}
                </option>
              ))}
            </select>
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

function DevicesDialog({ dialog, tree, allGroups, group, selected, devices, close, done, reload, afterBulk, deselect, selectAll }) {
  switch (dialog.kind) {
    case 'addDevice':
      return (
        <DeviceForm
          title="Add Device"
          submitLabel="Add Device"
          initial={{ group_id: group?.id ?? '' }}
          groupChoices={allGroups}
          onClose={close}
          onSubmit={async (v) => {
            await devicesApi.create(deviceBody(v, { group_id: v.group_id }));
            done();
          }}
        />
      );
    case 'editDevice': {
      const d = dialog.device;
      return (
        <DeviceForm
          title="Edit Device"
          submitLabel="Save Changes"
          initial={d}
          groupChoices={allGroups}
          onClose={close}
          onSubmit={async (v) => {
            await saveDevice(d, v);
            done();
          }}
        />
      );
    }
    case 'deleteDevice':
      return (
        <ConfirmAction
          title="Delete device"
          text={`Delete device "${dialog.device.name}"? This cannot be undone.`}
          action={() => devicesApi.delete(dialog.device.id)}
          onDone={done}
          onClose={close}
        />
      );
    case 'newGroup':
      return (
        <GroupForm
          title="New group"
          parentName={dialog.parent?.name}
          onClose={close}
          onSubmit={async (v) => {
            const body = { name: v.name, parent_id: dialog.parent?.id ?? null, latitude: v.latitude, longitude: v.longitude };
            if (v.location) body.location = v.location;
            await groupsApi.create(body);
            done();
          }}
        />
      );
    case 'editGroup':
      return (
        <GroupForm
          title="Edit group"
          initial={dialog.group}
          onClose={close}
          onSubmit={async (v) => {
            await groupsApi.update(dialog.group.id, {
              name: v.name,
              location: v.location,
              latitude: v.latitude,
              longitude: v.longitude,
              clear_location: v.location === '' && v.latitude === null && v.longitude === null,
            });
            done();
          }}
        />
      );
    case 'deleteGroup':
      return (
        <ConfirmAction
          title="Delete group"
          text={`Delete "${dialog.group.name}"? Its devices and any subgroups move up to the parent — nothing is deleted with it.`}
          action={() => groupsApi.delete(dialog.group.id)}
          onDone={() => {
            if (group?.id === dialog.group.id) selectAll();
            done();
          }}
          onClose={close}
        />
      );
    case 'moveGroup': {
      const g = dialog.group;
      return (
        <MoveDialog
          title={`Move "${g.name}"`}
          choices={groupChoices(tree, subtreeIds(g))}
          initial={g.parent_id ?? ''}
          onClose={close}
          onSubmit={async (parent) => {
            await groupsApi.move(g.id, parent);
            done();
          }}
        />
      );
    }
    case 'bulkMove': {
      const ids = (devices || []).filter((d) => selected.has(d.id)).map((d) => d.id);
      return (
        <MoveDialog
          title={`Move ${ids.length} device${ids.length === 1 ? '' : 's'}`}
          choices={allGroups}
          initial=""
          onClose={close}
          onSubmit={async (dest) => {
            await groupsApi.assign(dest, ids);
            afterBulk();
            done();
          }}
        />
      );
    }
    case 'bulkDelete': {
      const ids = (devices || []).filter((d) => selected.has(d.id)).map((d) => d.id);
      return (
        <ConfirmAction
          title="Delete devices"
          text={`Delete ${ids.length} selected device(s)? This cannot be undone.`}
          action={async () => {
            const gone = [];
            try {
              for (const id of ids) {
                await devicesApi.delete(id);
                gone.push(id);
              }
            } catch (err) {
              // Those deleted before the failure stay deleted: the list and
              // the selection show what is left.
              deselect(gone);
              reload();
              throw err;
            }
          }}
          onDone={() => {
            afterBulk();
            done();
          }}
          onClose={close}
        />
      );
    }
    default:
      return null;
  }
}
