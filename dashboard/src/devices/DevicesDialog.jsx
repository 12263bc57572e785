// The dialogs of the devices page, by `dialog.kind`: add, edit and delete a
// device; new, edit, move and delete a group; move and delete the selected
// devices. Each closes with `close()` or, after a change, `done()` (the page
// reloads).
import { devicesApi, groupsApi } from '../api/endpoints.js';
import { ConfirmAction } from '../components/Modal.jsx';
import DeviceForm from './DeviceForm.jsx';
import GroupForm from './GroupForm.jsx';
import MoveDialog from './MoveDialog.jsx';
import { deviceBody, saveDevice } from './save.js';
import { groupChoices, subtreeIds } from './tree.js';

export default function DevicesDialog({ dialog, tree, allGroups, group, selected, devices, close, done, reload, afterBulk, deselect, selectAll }) {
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
